// Showing and clearing readers.conf (System information's view and its "clear") as another user of
// a shared home plays against it: HOME=/tmp-like (a sticky folder open to all), where that user
// swaps their own chain ".local/share/kelvanor" in and out with two renames while its readers.conf
// is a link to a file of the user's. The file of the user's stays whole in every call, and the
// view never shows it: the data folder is held open by the walk (another user's refused), the file
// opened in it without following a link. Playing the other user takes root (a child under
// nobody's uid).
#include <QtTest>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "common.h"
#include "paths/paths.h"
#include "testkit.h"

namespace {

constexpr uid_t kOtherUser = 65534;
constexpr int kCalls = 3000;

// The other user, in a child: their chain in `shared` as ".theirs", readers.conf in it a link to
// `target`, renamed to ".local" and back without pause until the child is stopped. Exits 0 when
// it could not set up (the parent sees no swap and fails), never returns.
pid_t startSwapper(const std::string& shared, const std::string& target, int ready)
{
    const pid_t child = ::fork();
    if (child != 0) return child;
    if (::setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 || ::setresuid(kOtherUser, kOtherUser, kOtherUser) != 0)
        ::_exit(1);
    const std::string theirs = shared + "/.theirs", local = shared + "/.local";
    const std::string data = theirs + "/share/kelvanor";
    if (::mkdir(theirs.c_str(), 0755) != 0 || ::mkdir((theirs + "/share").c_str(), 0755) != 0 ||
        ::mkdir(data.c_str(), 0755) != 0 || ::symlink(target.c_str(), (data + "/readers.conf").c_str()) != 0)
        ::_exit(2);
    (void)!::write(ready, "r", 1);
    ::close(ready);
    for (;;) {
        ::rename(theirs.c_str(), local.c_str());
        ::rename(local.c_str(), theirs.c_str());
    }
}

}  // namespace

class ReadersConfTest : public QObject {
    Q_OBJECT
private slots:
    void anotherUsersSwappedChainNeverReachesTheUsersFile();
};

void ReadersConfTest::anotherUsersSwappedChainNeverReachesTheUsersFile()
{
    if (::geteuid() != 0) QSKIP("needs root, to play another user of the shared home");
    const testkit::TempDir dir("kelvanor-readers-conf");
    const std::string shared = dir.file("shared");  // as /tmp is
    const std::string own = dir.file("own");
    const std::string precious = own + "/precious";
    QVERIFY(::mkdir(shared.c_str(), 01777) == 0 && ::chmod(shared.c_str(), 01777) == 0);
    QVERIFY(::mkdir(own.c_str(), 0700) == 0);
    const std::string words = "the user's own words\n";
    QVERIFY(testkit::writeFile(precious, words));
    ::chmod(dir.path().c_str(), 0755);  // the other user reaches the shared folder

    kelvanor::paths::setRoot("");
    const testkit::ScopedEnv env({{"HOME", shared},
                                  {"XDG_DATA_HOME", std::nullopt},
                                  {"XDG_CONFIG_HOME", std::nullopt},
                                  {"XDG_CACHE_HOME", std::nullopt}});

    int ready[2];
    QVERIFY(::pipe(ready) == 0);
    const pid_t swapper = startSwapper(shared, precious, ready[1]);
    QVERIFY(swapper > 0);
    ::close(ready[1]);
    char c = 0;
    const bool started = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);

    int emptied = 0, shown = 0, cleared = 0, present = 0;
    for (int i = 0; started && i < kCalls; ++i) {
        struct stat st;
        present += ::lstat((shared + "/.local").c_str(), &st) == 0;
        cleared += Common::clearReadersConf();
        if (Common::readersConf().contains("own words")) ++shown;
        if (testkit::readFile(precious).size() != words.size()) {
            ++emptied;
            testkit::writeFile(precious, words);
        }
    }
    ::kill(swapper, SIGKILL);
    int status = 0;
    ::waitpid(swapper, &status, 0);
    QVERIFY2(started, "the other user's chain could not be set up");
    qInfo(
        "%d calls, the other user's chain in place at %d of them: the user's file emptied %d times, shown %d "
        "times; %d clears answered true (nothing there to clear), the others false (refused)",
        kCalls, present, emptied, shown, cleared);
    QVERIFY(present > 0 && present < kCalls);  // the swap ran
    QCOMPARE(emptied, 0);
    QCOMPARE(shown, 0);
}

QTEST_GUILESS_MAIN(ReadersConfTest)
#include "readers_conf_test.moc"
