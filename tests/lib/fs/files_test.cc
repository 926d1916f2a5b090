/*
 * Covers writing, appending, reading and classifying files, with the weight on what remains on
 * disk after a failure. A replacement goes to a ".tmp" neighbour and takes the target's place only
 * when it is finished, so the tests keep looking at both paths between the steps. Appends and new
 * files go straight to the target and have to be undone instead. Child processes supply what a
 * single process cannot easily stage: a write that runs into a size limit and a writer at the far
 * end of a FIFO. The reading tests cover length limits, errno values and the sizes reported back.
 */
#include "lib/fs/files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include "lib/fs/fs_test_util.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"

namespace {

// Turns the returned buffer into a string and frees it. A null result becomes "<null>", which
// keeps a failed read distinct from an empty file.
std::string read_str(const std::string &path, int flags = 0, struct stat *st = nullptr)
{
  char *s = read_file_to_str(path.c_str(), flags, st);
  std::string r = s ? s : "<null>";
  zub_free(s);
  return r;
}

}  // namespace

TEST(Files, AtomicReplaceThroughTemporaryFile)
{
  TempDir dir;
  UmaskGuard um(022);
  const std::string target = dir.path("state");
  const std::string tmp = target + ".tmp";

  ASSERT_EQ(write_str_to_file(target.c_str(), "old content\n", 0), 0);
  // The umask of 022 would have let 0644 through, so 0600 is the mode the writer itself asked for.
  EXPECT_EQ(mode_of(target), 0600);
  EXPECT_FALSE(exists(tmp));

  // While a replacement is being written, readers still see the old file.
  open_file_t *f = nullptr;
  // Returns the descriptor and also hands back, through f, the handle that must later go to either
  // finish or abort.
  const int fd = start_writing_to_file(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600, &f);
  ASSERT_GE(fd, 0);
  ASSERT_NE(f, nullptr);
  // Unlike the minimal variant, this writer returns the byte count on success.
  ASSERT_EQ(write_all_to_fd(fd, "new", 3), 3);
  EXPECT_EQ(slurp(target), "old content\n");
  EXPECT_EQ(slurp(tmp), "new");
  // Finishing moves the temporary file over the target, so the new content appears in one step.
  EXPECT_EQ(finish_writing_to_file(f), 0);
  EXPECT_EQ(slurp(target), "new");
  EXPECT_FALSE(exists(tmp));

  // An aborted write keeps the old content and removes its temporary file.
  ASSERT_GE(start_writing_to_file(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600, &f), 0);
  // The handle carries the same descriptor that the start call returns.
  ASSERT_EQ(write_all_to_fd(f->fd, "discarded", 9), 9);
  EXPECT_EQ(abort_writing_to_file(f), 0);
  EXPECT_EQ(slurp(target), "new");
  EXPECT_FALSE(exists(tmp));

}

TEST(Files, StaleTemporaryFileIsNotReused)
{
  // A leftover temporary file must lend neither its mode nor, as a link, its
  // destination to the new target.
  TempDir dir;
  UmaskGuard um(022);
  const std::string target = dir.path("key");
  const std::string outside = dir.path("outside");
  spit(target + ".tmp", "stale");
  ASSERT_EQ(chmod((target + ".tmp").c_str(), 0644), 0);
  ASSERT_EQ(write_str_to_file(target.c_str(), "secret", 0), 0);
  // The leftover was 0644; a result of 0600 shows that it was replaced and not merely truncated
  // and reused.
  EXPECT_EQ(mode_of(target), 0600);

  spit(outside, "untouched");
  // If the writer followed this link, "secret2" would end up in the outside file.
  ASSERT_EQ(symlink(outside.c_str(), (target + ".tmp").c_str()), 0);
  ASSERT_EQ(write_str_to_file(target.c_str(), "secret2", 0), 0);
  EXPECT_EQ(slurp(outside), "untouched");
  EXPECT_EQ(slurp(target), "secret2");
  struct stat st;
  // lstat is needed here: stat would follow a link that had been renamed into place and still
  // report a regular file.
  ASSERT_EQ(lstat(target.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_FALSE(exists(target + ".tmp"));
}

TEST(Files, FailedSyncKeepsTheOldTarget)
{
  // The temporary file is synced before the rename; when that fails the
  // target keeps its old content. A pipe stands in for a file whose sync fails.
  TempDir dir;
  const std::string target = dir.path("state");
  spit(target, "precious");
  open_file_t *f = nullptr;
  const int fd = start_writing_to_file(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600, &f);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write_all_to_fd(fd, "half", 4), 4);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // The handle remembers only the descriptor number, so swapping what is behind it makes the later
  // sync hit the pipe, for which fsync fails. The four bytes already written stay in the temporary
  // file.
  ASSERT_EQ(dup2(p[1], fd), fd);
  // fd remains open as its own copy of the write end, so both original numbers can go.
  close(p[0]);
  close(p[1]);
  std::string log = logged_while([&] { EXPECT_EQ(finish_writing_to_file(f), -1); });
  EXPECT_NE(log.find("Error flushing \"" + target + "\""), std::string::npos) << log;
  EXPECT_EQ(slurp(target), "precious");
  EXPECT_FALSE(exists(target + ".tmp"));
}

TEST(Files, NewFileRefusesAnExistingOne)
{
  TempDir dir;
  const std::string target = dir.path("new");
  ASSERT_EQ(write_bytes_to_new_file(target.c_str(), "first", 5, 0), 0);
  EXPECT_EQ(slurp(target), "first");
  std::string log = logged_while(
      [&] { EXPECT_EQ(write_bytes_to_new_file(target.c_str(), "second", 6, 0), -1); });
  // The name in parentheses is the file actually opened. Here it equals the target, since no
  // temporary file is involved.
  EXPECT_NE(log.find("Couldn't open \"" + target + "\" (" + target + ") for writing: " +
                     strerror(EEXIST)),
            std::string::npos)
      << log;
  EXPECT_EQ(slurp(target), "first");
}

// A write that fails part-way must not leave half a record behind: an
// append is taken back to the old end, and a file made new is removed again.
// A small file-size limit in a child process makes the write fail after
// some bytes went out.
TEST(Files, FailedWriteLeavesTheTargetAsItWas)
{
  TempDir dir;
  const std::string log_file = dir.path("log"), fresh = dir.path("fresh"),
                    state = dir.path("state");
  spit(log_file, "old record\n");
  spit(state, "old state\n");
  // The limit applies to the whole process, so a child takes it on and the test runner keeps its
  // own.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // By default this signal kills the process; ignored, it lets write return an error that the
    // code under test can handle.
    signal(SIGXFSZ, SIG_IGN);
    // The log already holds 11 bytes, so an append of 200 gets 53 bytes out before it fails. The
    // two files that start empty get 64.
    struct rlimit lim = {64, 64};
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0)
      _exit(10);
    const std::string big(200, 'x');
    // Test assertions in the child would not reach the parent, so each write that wrongly succeeds
    // sets one bit of the exit status. A status of 5, for example, means the append and the
    // replacement. The sum is at most 7 and cannot be mistaken for the 10 used above.
    int bad = 0;
    if (append_bytes_to_file(log_file.c_str(), big.data(), big.size(), 0) != -1)
      bad |= 1;
    if (write_bytes_to_new_file(fresh.c_str(), big.data(), big.size(), 0) != -1)
      bad |= 2;
    if (write_bytes_to_file(state.c_str(), big.data(), big.size(), 0) != -1)
      bad |= 4;
    // _exit runs no destructors, so the child does not clean up the directory the parent is about
    // to inspect.
    _exit(bad);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit status to read, so this comes first.
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(slurp(log_file), "old record\n");
  EXPECT_FALSE(exists(fresh));
  EXPECT_EQ(slurp(state), "old state\n");
  EXPECT_FALSE(exists(state + ".tmp"));

  // Once the trouble is gone, the same writes succeed.
  ASSERT_EQ(append_bytes_to_file(log_file.c_str(), "new\n", 4, 0), 0);
  EXPECT_EQ(slurp(log_file), "old record\nnew\n");
  ASSERT_EQ(write_bytes_to_new_file(fresh.c_str(), "made", 4, 0), 0);
  EXPECT_EQ(slurp(fresh), "made");
}

TEST(Files, AppendAndChunks)
{
  TempDir dir;
  const std::string target = dir.path("log");
  // Appending creates a missing file.
  ASSERT_EQ(append_bytes_to_file(target.c_str(), "one ", 4, 0), 0);
  ASSERT_EQ(append_bytes_to_file(target.c_str(), "two", 3, 0), 0);
  EXPECT_EQ(slurp(target), "one two");
  EXPECT_FALSE(exists(target + ".tmp"));

  // The second chunk starts with a NUL byte, so the writer has to go by the stored lengths;
  // anything that treats it as a C string would lose "de".
  sized_chunk_t a = {"abc", 3}, b = {"\0de", 3};
  smartlist_t *chunks = smartlist_new();
  // The list holds only pointers to these local chunks, which is why just the list is freed later.
  smartlist_add(chunks, &a);
  smartlist_add(chunks, &b);
  for (int no_tempfile = 0; no_tempfile <= 1; ++no_tempfile) {
    // The old content is 18 bytes against 6 new ones, so a missing truncation would leave a
    // visible tail.
    spit(target, "longer old content");
    ASSERT_EQ(write_chunks_to_file(target.c_str(), chunks, 1, no_tempfile), 0);
    EXPECT_EQ(slurp(target), std::string("abc\0de", 6)) << no_tempfile;
    EXPECT_FALSE(exists(target + ".tmp"));
  }
  smartlist_free(chunks);

  // Through a stream.
  open_file_t *f = nullptr;
  FILE *fp = start_writing_to_stdio_file(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600, &f);
  ASSERT_NE(fp, nullptr);
  // Asking again for the stream of the same handle gives the same FILE, not a second one over the
  // descriptor.
  EXPECT_EQ(fdopen_file(f), fp);
  // The text may still sit in the stdio buffer, so finishing has to flush the stream before the
  // file can take its place.
  fputs("via stdio", fp);
  EXPECT_EQ(finish_writing_to_file(f), 0);
  EXPECT_EQ(slurp(target), "via stdio");

  // A directory that does not exist: nothing written, -1.
  EXPECT_EQ(write_str_to_file(dir.path("no/such").c_str(), "x", 0), -1);
  EXPECT_EQ(start_writing_to_stdio_file(dir.path("no/such").c_str(), O_WRONLY | O_CREAT, 0600, &f),
            nullptr);
  // The handle from the previous write has already been used up; a failed start resets the pointer
  // so that it cannot be finished twice.
  EXPECT_EQ(f, nullptr);
}

TEST(Files, ReadWholeFiles)
{
  TempDir dir;
  const std::string missing = dir.path("missing");
  {
    // Quietly missing: the same message, at info.
    LogCapture capture(LOG_INFO);
    // Cleared first so that ENOENT can only come from this call.
    errno = 0;
    EXPECT_EQ(read_file_to_str(missing.c_str(), RFTS_QUIET_MISSING, nullptr), nullptr);
    EXPECT_EQ(errno, ENOENT);
    ASSERT_EQ(capture.messages().size(), 1u);
    EXPECT_EQ(capture.messages()[0].severity, LOG_INFO);
    EXPECT_TRUE(capture.contains("Could not open \"" + missing + "\""));
  }
  std::string log = logged_while([&] {
    EXPECT_EQ(read_file_to_str(missing.c_str(), 0, nullptr), nullptr);
    EXPECT_EQ(errno, ENOENT);
  });
  EXPECT_NE(log.find("Could not open \"" + missing + "\": " + strerror(ENOENT)),
            std::string::npos)
      << log;

  spit(dir.path("empty"), "");
  // An empty file is a success with an empty string, not a null.
  EXPECT_EQ(read_str(dir.path("empty")), "");
  const std::string text(5000, 'z');
  spit(dir.path("text"), text);
  struct stat st;
  EXPECT_EQ(read_str(dir.path("text"), 0, &st), text);
  EXPECT_EQ(st.st_size, 5000);
  EXPECT_EQ(read_str(dir.root()), "<null>");  // a directory cannot be read
}

TEST(Files, FifoIsReadUpToOneMebibyte)
{
  TempDir dir;
  const std::string fifo = dir.path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for one direction waits for the other side, so reader and writer need separate
  // processes.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Two MiB; the reader stops after one and the rest meets a closed pipe.
    const int fd = open(fifo.c_str(), O_WRONLY);
    std::string block(65536, 'f');
    for (int i = 0; fd >= 0 && i < 32; ++i) {
      if (write_all_to_fd(fd, block.data(), block.size()) < 0)
        break;
    }
    _exit(0);
  }
  struct stat st;
  char *s = read_file_to_str(fifo.c_str(), 0, &st);
  ASSERT_NE(s, nullptr);
  // The block contains no NUL byte, so strlen gives the full length: 16 of the 32 blocks.
  EXPECT_EQ(strlen(s), 1048576u);
  // A FIFO has no size of its own; the field is set to the number of bytes read.
  EXPECT_EQ(st.st_size, 1048576);
  zub_free(s);
  int status;
  // The status is not compared, since the writer may end either on the write error or by SIGPIPE.
  waitpid(pid, &status, 0);
}

TEST(Files, ReadUntilEofStopsAtTheLimit)
{
  struct Case {
    size_t stream_len, max, expect_len;
  };
  // Rows are stream length, limit and expected length: the result is the smaller of the first two.
  // A limit of 0 still yields an allocated empty string.
  const Case cases[] = {
      {20, 10, 10}, {20, 20, 20}, {20, 30, 20}, {0, 10, 0}, {20, 0, 0}, {3000, 2500, 2500},
      {3000, 5000, 3000},
  };
  for (const Case &c : cases) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    std::string data;
    for (size_t i = 0; i < c.stream_len; ++i)
      data.push_back(char('a' + i % 26));
    // Nobody is reading yet, so the data must fit in the pipe's buffer or this write would block
    // forever.
    ASSERT_EQ(write_all_to_fd(p[1], data.data(), data.size()), ssize_t(data.size()));
    // The reader sees end of file only after the write end is closed; with 20 bytes and a limit of
    // 30 it would otherwise wait.
    close(p[1]);
    // A start value that no row expects shows that the size is written even when it is 0.
    size_t sz = 99;
    char *s = read_file_to_str_until_eof(p[0], c.max, &sz);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(sz, c.expect_len) << c.stream_len << " " << c.max;
    EXPECT_EQ(std::string(s), data.substr(0, c.expect_len));
    zub_free(s);
    close(p[0]);
  }
  errno = 0;
  // The ceiling itself is refused as a limit, leaving no risk that adding room for a terminator
  // overflows.
  EXPECT_EQ(read_file_to_str_until_eof(0, SIZE_T_CEILING, nullptr), nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(read_file_to_str_until_eof(-1, 10, nullptr), nullptr);
  EXPECT_EQ(errno, EBADF);
  char buf[4];
  EXPECT_EQ(read_all_from_fd(0, buf, SIZE_T_CEILING + 1), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST(Files, FileStatusByType)
{
  TempDir dir;
  spit(dir.path("empty"), "");
  spit(dir.path("full"), "x");
  ASSERT_EQ(mkfifo(dir.path("fifo").c_str(), 0600), 0);
  const std::string sock_path = dir.path("sock");
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  struct sockaddr_un sun = {};
  sun.sun_family = AF_UNIX;
  // Strictly smaller, because strcpy also writes the terminator into the fixed array.
  ASSERT_LT(sock_path.size(), sizeof(sun.sun_path));
  strcpy(sun.sun_path, sock_path.c_str());
  ASSERT_EQ(bind(sock, reinterpret_cast<struct sockaddr *>(&sun), sizeof(sun)), 0);

  struct Case {
    std::string path;
    file_status_t expect;
  };
  // Only a path with nothing at it counts as FN_NOENT; "full/below" fails because its parent is a
  // regular file, which is a different error. A FIFO counts as a file even with nothing in it. On
  // Linux the type value of a socket, 0140000, contains the directory bit 0040000, so the type
  // must be compared whole.
  const Case cases[] = {
      {"", FN_ERROR},
      {dir.path("missing"), FN_NOENT},
      {dir.path("empty"), FN_EMPTY},
      {dir.path("full"), FN_FILE},
      {dir.root(), FN_DIR},
      {dir.path("fifo"), FN_FILE},
      {sock_path, FN_ERROR},  // not a directory, whatever its type bits share
      {"/dev/null", FN_ERROR},
      {dir.path("full/below"), FN_ERROR},
  };
  for (const Case &c : cases)
    EXPECT_EQ(file_status(c.path.c_str()), c.expect) << c.path;
  EXPECT_EQ(file_status(nullptr), FN_ERROR);
  close(sock);
}

TEST(Files, SmallWrappers)
{
  TempDir dir;
  const std::string a = dir.path("a"), b = dir.path("b");
  spit(a, "A");
  // The source is moved, not copied, so its old name is gone.
  EXPECT_EQ(replace_file(a.c_str(), b.c_str()), 0);
  EXPECT_EQ(slurp(b), "A");
  EXPECT_FALSE(exists(a));
  EXPECT_EQ(touch_file(b.c_str()), 0);
  // Touching does not create a file that is missing.
  EXPECT_EQ(touch_file(a.c_str()), -1);
  EXPECT_EQ(zub_unlink(b.c_str()), 0);
  EXPECT_EQ(zub_unlink(b.c_str()), -1);

  const int fd = zub_open_cloexec(dir.path("c").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // The flag keeps the descriptor from leaking into a program started by exec.
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  close(fd);
  FILE *fp = zub_fopen_cloexec(dir.path("c").c_str(), "r");
  ASSERT_NE(fp, nullptr);
  EXPECT_TRUE(fcntl(fileno(fp), F_GETFD) & FD_CLOEXEC);
  fclose(fp);
  EXPECT_DEATH((void)write_all_to_fd(1, "x", size_t(SSIZE_MAX)), "count < SSIZE_MAX");
}
