#pragma once
// Where this run's test rig is (tests/rig/pcscd-rig.sh): its pcscd listens on a socket of its
// own and its four vpcd readers on ports chosen when it starts, so several test runs and the
// machine's own pcscd live side by side. Every test process reaches the rig's pcscd through
// PCSCLITE_CSOCK_NAME, which CTest sets for the whole run; the ports come from here.
//
//     uint16_t port = testkit::vpcdPort(1);        // the TCP port of "Virtual PCD 00 01"
//     vcard::VpcdLink link(card, 35964);           // the same reader by its historic port
//
// The readers keep their historic ports as names: 35963 .. 35966 (vcard::kFirstVpcdPort + i)
// stand for readers 0 .. 3 and become this run's ports (vpcdPortFor); the rig never listens on
// them itself, so a port that is already this run's passes unchanged, and so does any other
// port (a test's own stand-in listener must not sit on 35963 .. 35966).
//
// The port base is read on every call, from KELVANOR_VPCD_PORT_BASE when set (a shell that ran
// `eval "$(tests/rig/rig.sh env)"`), else from the rig.env file of the rig's state folder
// KELVANOR_RIG_STATE (what CTest gives its tests). With neither, the readers are where a
// machine-wide pcscd with the vpcd driver's own configuration has them (35963 ..).
#include <cstdint>
#include <string>

namespace testkit {

constexpr unsigned kRigReaders = 4;
// The historic port of the rig's first reader; 35963 + i names reader i.
constexpr uint16_t kRigFirstNamedPort = 35963;

// The TCP port of the rig's first reader in this run; 0 when KELVANOR_RIG_STATE names a rig
// that is not up (nothing listens on port 0, so a card waits as it would for a missing pcscd).
uint16_t vpcdPortBase();
// The TCP port of reader `reader` (0 .. 3) in this run.
uint16_t vpcdPort(unsigned reader);
// The port to connect to for a port as a test names it (see above).
uint16_t vpcdPortFor(uint16_t port);
// The reader a port stands for (its historic port or this run's), -1 for any other port.
int rigReaderOf(uint16_t port);
// The name pcscd gives reader `reader` (0 .. 3): "Virtual PCD 00 00", "Virtual PCD 00 01",
// "Virtual PCD 2 00 00", "Virtual PCD 2 00 01"; empty for any other index.
std::string rigReaderName(unsigned reader);

}  // namespace testkit
