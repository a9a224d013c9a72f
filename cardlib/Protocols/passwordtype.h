#pragma once
// Kind of secret that opens a PACE channel. The numbers are the password
// references sent to the card in MSE:Set AT.

namespace DRIVER {
enum TYPE_PASSWORD { PASSWORD_NONE = 0, PASSWORD_MRZ = 1, PASSWORD_CAN = 2, PASSWORD_PUK = 4 };
}
