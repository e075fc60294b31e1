// The Linux i2c-dev transport through its real open/ioctl/puts calls, which
// this executable intercepts at link time (--wrap): the fake device below sees
// exactly the descriptor, request and message set that the kernel would.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "mlx90640-driver/MLX90640_I2C_Driver.h"

namespace {

constexpr const char *kDevicePath = "/dev/i2c-1";
// No real descriptor stands behind this number. I2C_RDWR requests on it end in Rdwr, and
// __wrap_close keeps its close from the system.
constexpr int kDeviceFd = 42;

// Copy of one i2c_msg. The bytes are copied because the message's buffer belongs to the transport
// and may be gone or overwritten once the ioctl returns.
struct Message {
    uint16_t addr;
    uint16_t flags;
    uint16_t len;
    std::vector<uint8_t> bytes;  // contents when the request arrived
};

struct Request {
    int fd;
    unsigned long request;
    uint32_t nmsgs;
    std::vector<Message> messages;
};

// Holds both the script a scenario sets before calling the transport (openResult, ioctlResult,
// reply) and the record of what the transport did, which the scenario checks afterwards.
struct FakeDevice {
    int openCalls = 0;
    std::string openPath;
    int openFlags = -1;
    int openResult = kDeviceFd;  // descriptor handed out, or -1
    int ioctlResult = 2;         // the kernel reports the number of messages done
    // Not used up by a transfer: every read message is filled from the first byte again, and a
    // reply shorter than the message leaves the rest of the buffer as it was.
    std::vector<uint8_t> reply;  // bytes the sensor sends into read messages
    std::vector<Request> requests;
    std::vector<std::string> lines;  // everything put on standard output with puts
    std::vector<int> closed;         // descriptors of the device that were closed
};

// Global because the wrapped C functions have no parameter through which a test could hand them
// its device. Each child process works on its own copy after the fork.
FakeDevice g_device;

int OpenDevice(const char *path, int flags) {
    ++g_device.openCalls;
    g_device.openPath = path;
    g_device.openFlags = flags;
    // Sets errno as a failing open() does, here for a missing device node.
    if (g_device.openResult < 0) {
        errno = ENOENT;
    }
    return g_device.openResult;
}

// Tells whether open() was given a third argument; reading one that was not passed is undefined
// behaviour. O_TMPFILE consists of several bits, one of them shared with O_DIRECTORY, so all of
// them must match: a plain non-zero test would take opening a directory for a temporary file.
bool NeedsMode(int flags) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

// Plays the kernel's part of I2C_RDWR. The request is recorded before any check, so refused
// transfers are visible as well, and before the reply is filled in, so read messages show what
// their buffers held on arrival.
int Rdwr(int fd, i2c_rdwr_ioctl_data *set) {
    Request request{fd, I2C_RDWR, set->nmsgs, {}};
    for (uint32_t m = 0; m < set->nmsgs; ++m) {
        const i2c_msg &msg = set->msgs[m];
        request.messages.push_back(
            {msg.addr, msg.flags, msg.len, std::vector<uint8_t>(msg.buf, msg.buf + msg.len)});
    }
    g_device.requests.push_back(request);
    // Accepts just the descriptor that open handed out. The second test covers a failed open,
    // where openResult and the descriptor could both be -1 and would otherwise match.
    if (fd != g_device.openResult || fd < 0) {
        errno = EBADF;
        return -1;
    }
    if (g_device.ioctlResult < 0) {
        errno = EREMOTEIO;
        return g_device.ioctlResult;
    }
    // Reached only on success, so a refused request leaves the transport's buffers untouched.
    // Write messages are skipped, as they carry data towards the sensor.
    for (uint32_t m = 0; m < set->nmsgs; ++m) {
        i2c_msg &msg = set->msgs[m];
        if (msg.flags & I2C_M_RD) {
            for (uint16_t i = 0; i < msg.len && i < g_device.reply.size(); ++i) {
                msg.buf[i] = g_device.reply[i];
            }
        }
    }
    return g_device.ioctlResult;
}

// Runs a scenario in a child process, so that every scenario starts with the
// transport's descriptor not yet opened.
template <typename Scenario>
void InFreshProcess(Scenario scenario) {
    // Text still buffered at the fork would exist in both processes and be printed twice.
    std::fflush(stdout);
    const pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        g_device = FakeDevice{};  // drops the lines the test runner printed so far
        scenario();
        std::fflush(stdout);
        // Failures are recorded in the child's memory, which the parent cannot see, so the exit
        // status carries them over. _exit skips the exit handlers inherited from the test runner
        // and does not flush stdio, hence the flush just before.
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child ended by a signal has no exit status, so WIFEXITED is checked first and a crash
    // counts as a failure.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "scenario failed, see above";
}

void ExpectMessage(const Message &m, uint16_t addr, uint16_t flags,
                   const std::vector<uint8_t> &bytes) {
    EXPECT_EQ(m.addr, addr);
    EXPECT_EQ(m.flags, flags);
    // The length announced to the kernel is checked apart from the contents, though Rdwr copies
    // exactly that many bytes.
    EXPECT_EQ(m.len, bytes.size());
    EXPECT_EQ(m.bytes, bytes);
}

using Lines = std::vector<std::string>;

}  // namespace

extern "C" {
// With --wrap=open the linker sends calls of open to __wrap_open and resolves __real_open to the
// system's function. C linkage is required, since the linker matches these names unmangled.
int __real_open(const char *path, int flags, ...);
int __real_open64(const char *path, int flags, ...);
int __real___open_2(const char *path, int flags);
int __real___open64_2(const char *path, int flags);
int __real_ioctl(int fd, unsigned long request, ...);
int __real_puts(const char *text);
int __real_close(int fd);

// glibc may route open() to any of these, depending on large-file and
// fortification settings; each either reaches the fake device or the system.
int __wrap_open(const char *path, int flags, ...) {
    mode_t mode = 0;
    if (NeedsMode(flags)) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    return std::strcmp(path, kDevicePath) == 0 ? OpenDevice(path, flags)
                                               : __real_open(path, flags, mode);
}
int __wrap_open64(const char *path, int flags, ...) {
    mode_t mode = 0;
    if (NeedsMode(flags)) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    return std::strcmp(path, kDevicePath) == 0 ? OpenDevice(path, flags)
                                               : __real_open64(path, flags, mode);
}
// The fortified entry points have no mode parameter, so there is no variable argument to fetch.
int __wrap___open_2(const char *path, int flags) {
    return std::strcmp(path, kDevicePath) == 0 ? OpenDevice(path, flags)
                                               : __real___open_2(path, flags);
}
int __wrap___open64_2(const char *path, int flags) {
    return std::strcmp(path, kDevicePath) == 0 ? OpenDevice(path, flags)
                                               : __real___open64_2(path, flags);
}
// The third argument is taken as a pointer and handed on unchanged for requests other than
// I2C_RDWR, so other users of ioctl in the process keep working.
int __wrap_ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void *arg = va_arg(args, void *);
    va_end(args);
    if (request == I2C_RDWR) {
        return Rdwr(fd, static_cast<i2c_rdwr_ioctl_data *>(arg));
    }
    return __real_ioctl(fd, request, arg);
}
// Records the line and still prints it, so a scenario can compare the transport's messages while
// they stay visible in the test output. puts adds the newline itself, so recorded lines have none.
int __wrap_puts(const char *text) {
    g_device.lines.emplace_back(text);
    return __real_puts(text);
}
int __wrap_close(int fd) {
    // Before the device has been opened, 42 may be a real descriptor of the process, so its close
    // must go to the system.
    if (g_device.openCalls > 0 && fd == kDeviceFd) {
        g_device.closed.push_back(fd);
        return 0;
    }
    return __real_close(fd);
}
}

namespace {

// One ioctl carries both messages: the register address, high byte first, and then the read. The
// reply 0x12, 0x34 has to come back as 0x1234.
TEST(LinuxI2C, ReadFramesAddressThenReadWithoutRestart) {
    InFreshProcess([] {
        g_device.reply = {0x12, 0x34};
        uint16_t word = 0;
        EXPECT_EQ(MLX90640_I2CRead(0x33, 0x800D, 1, &word), 0);
        EXPECT_EQ(word, 0x1234);

        EXPECT_EQ(g_device.openCalls, 1);
        EXPECT_EQ(g_device.openPath, kDevicePath);
        EXPECT_EQ(g_device.openFlags, O_RDWR | O_CLOEXEC);  // never inherited by a child
        ASSERT_EQ(g_device.requests.size(), 1u);
        const Request &r = g_device.requests[0];
        EXPECT_EQ(r.fd, kDeviceFd);
        EXPECT_EQ(r.request, 0x0707ul);
        ASSERT_EQ(r.nmsgs, 2u);
        ExpectMessage(r.messages[0], 0x33, 0, {0x80, 0x0D});
        // 0x4001: read, no repeated start; the buffer arrives cleared.
        ExpectMessage(r.messages[1], 0x33, 0x4001, {0x00, 0x00});
        EXPECT_EQ(g_device.lines, Lines{});
    });
}

TEST(LinuxI2C, ReadAssemblesWordsMostSignificantByteFirst) {
    InFreshProcess([] {
        // Bytes of 0x80 and above show up any sign extension: 0x01, 0xFF must give 0x01FF, whereas
        // a sign-extended low byte would turn it into 0xFFFF. The fifth word guards the end of the
        // caller's buffer.
        g_device.reply = {0x01, 0xFF, 0xFF, 0x80, 0x80, 0x00, 0x00, 0x01};
        std::array<uint16_t, 5> words;
        words.fill(0xCAFE);
        EXPECT_EQ(MLX90640_I2CRead(0x10, 0x0400, 4, words.data()), 0);
        EXPECT_EQ(words[0], 0x01FF);
        EXPECT_EQ(words[1], 0xFF80);
        EXPECT_EQ(words[2], 0x8000);
        EXPECT_EQ(words[3], 0x0001);
        EXPECT_EQ(words[4], 0xCAFE) << "word past the request was written";
        ASSERT_EQ(g_device.requests.size(), 1u);
        ExpectMessage(g_device.requests[0].messages[0], 0x10, 0, {0x04, 0x00});
        EXPECT_EQ(g_device.requests[0].messages[1].len, 8);
    });
}

TEST(LinuxI2C, WholeEepromInOneTransfer) {
    InFreshProcess([] {
        g_device.reply.resize(1664);
        for (std::size_t i = 0; i < g_device.reply.size(); ++i) {
            // Neighbouring bytes always differ, so swapped bytes or a shift by one byte are
            // noticed. Word 0 comes from 0x03 and 0x0A and must read 0x030A.
            g_device.reply[i] = static_cast<uint8_t>(i * 7 + 3);
        }
        std::vector<uint16_t> ee(832, 0);
        EXPECT_EQ(MLX90640_I2CRead(0x33, 0x2400, 832, ee.data()), 0);
        ASSERT_EQ(g_device.requests.size(), 1u);
        // 832 words of two bytes each, asked for in a single message rather than in chunks.
        EXPECT_EQ(g_device.requests[0].messages[1].len, 1664);
        for (std::size_t i = 0; i < ee.size(); ++i) {
            const uint16_t expected =
                static_cast<uint16_t>(g_device.reply[2 * i] << 8 | g_device.reply[2 * i + 1]);
            ASSERT_EQ(ee[i], expected) << "word " << i;
        }
    });
}

TEST(LinuxI2C, WriteIsOneFourByteMessage) {
    InFreshProcess([] {
        g_device.ioctlResult = 0;  // any non-negative result is success
        EXPECT_EQ(MLX90640_I2CWrite(0x33, 0x800D, 0x1000), 0);
        ASSERT_EQ(g_device.requests.size(), 1u);
        const Request &r = g_device.requests[0];
        EXPECT_EQ(r.request, 0x0707ul);
        ASSERT_EQ(r.nmsgs, 1u);
        // Register address and value travel together, both high byte first: 0x800D, then 0x1000.
        ExpectMessage(r.messages[0], 0x33, 0, {0x80, 0x0D, 0x10, 0x00});
        EXPECT_EQ(g_device.lines, Lines{});
    });
}

// The bytes amount to writing 0x0000 to register 0x0006 of device 0x33. When the transfer is
// refused, the caller still gets 0, and the printed line is the only sign of it. One line for two
// calls shows that the first printed nothing.
TEST(LinuxI2C, GeneralResetIsFixedAndNeverFails) {
    InFreshProcess([] {
        EXPECT_EQ(MLX90640_I2CGeneralReset(), 0);
        g_device.ioctlResult = -1;
        EXPECT_EQ(MLX90640_I2CGeneralReset(), 0);
        ASSERT_EQ(g_device.requests.size(), 2u);
        for (const Request &r : g_device.requests) {
            ASSERT_EQ(r.nmsgs, 1u);
            ExpectMessage(r.messages[0], 0x33, 0, {0x00, 0x06, 0x00, 0x00});
        }
        EXPECT_EQ(g_device.lines, Lines{"I2C Write Error!"});
    });
}

TEST(LinuxI2C, RefusedTransfersPrintTheirLineAndLeaveDataAlone) {
    InFreshProcess([] {
        g_device.ioctlResult = -1;
        // The fake never delivers this reply, as it refuses the request first. The caller's words
        // must therefore stay as they were, not be overwritten from the transport's own buffer.
        g_device.reply = {0x12, 0x34, 0x56, 0x78};
        std::array<uint16_t, 2> words = {0xAAAA, 0xBBBB};
        EXPECT_EQ(MLX90640_I2CRead(0x33, 0x8000, 2, words.data()), -1);
        EXPECT_EQ(words[0], 0xAAAA);
        EXPECT_EQ(words[1], 0xBBBB);
        EXPECT_EQ(MLX90640_I2CWrite(0x33, 0x8000, 0x0030), -1);
        EXPECT_EQ(g_device.lines, (Lines{"I2C Read Error!", "I2C Write Error!"}));
        // A refused transfer does not make the transport open the device again.
        EXPECT_EQ(g_device.openCalls, 1);
    });
}

TEST(LinuxI2C, ATakenReporterGetsTheLinesInsteadOfStandardOutput) {
    InFreshProcess([] {
        g_device.ioctlResult = -1;
        Lines taken;
        // The lambda captures nothing, so it can serve as a plain function pointer. The list to
        // fill reaches it through the context pointer, which must stay valid for as long as the
        // reporter is set.
        MLX90640_I2CSetReporter(
            [](const char *line, void *context) {
                static_cast<Lines *>(context)->emplace_back(line);
            },
            &taken);
        uint16_t word = 0;
        EXPECT_EQ(MLX90640_I2CRead(0x33, 0x800D, 1, &word), -1);
        EXPECT_EQ(MLX90640_I2CWrite(0x33, 0x800D, 1), -1);
        EXPECT_EQ(taken, (Lines{"I2C Read Error!", "I2C Write Error!"}));
        EXPECT_TRUE(g_device.lines.empty());
        // A null reporter brings the lines back to standard output, so the next failure is
        // recorded by the wrapped puts.
        MLX90640_I2CSetReporter(nullptr, nullptr);
        EXPECT_EQ(MLX90640_I2CRead(0x33, 0x800D, 1, &word), -1);
        EXPECT_EQ(g_device.lines, Lines{"I2C Read Error!"});
    });
}

TEST(LinuxI2C, FailedOpenIsNotRetried) {
    InFreshProcess([] {
        g_device.openResult = -1;
        uint16_t word = 0x5555;
        EXPECT_EQ(MLX90640_I2CRead(0x33, 0x800D, 1, &word), -1);
        EXPECT_EQ(MLX90640_I2CRead(0x33, 0x800D, 1, &word), -1);
        EXPECT_EQ(MLX90640_I2CWrite(0x33, 0x800D, 1), -1);
        EXPECT_EQ(word, 0x5555);
        // Three calls, one attempt to open: the transport remembers the failure, yet each call
        // still returns -1 and reports its own line.
        EXPECT_EQ(g_device.openCalls, 1);
        EXPECT_EQ(g_device.lines,
                  (Lines{"I2C Read Error!", "I2C Read Error!", "I2C Write Error!"}));
    });
}

TEST(LinuxI2C, CloseReturnsToNotYetOpened) {
    // A failed open, an explicit close, and the next transfer opens again; a
    // descriptor that was open is closed once, a failed one never.
    InFreshProcess([] {
        g_device.openResult = -1;
        uint16_t word = 0;
        EXPECT_EQ(MLX90640_I2CRead(0x33, 0x800D, 1, &word), -1);
        MLX90640_I2CClose();
        EXPECT_TRUE(g_device.closed.empty());

        g_device.openResult = kDeviceFd;
        g_device.reply = {0x12, 0x34};
        EXPECT_EQ(MLX90640_I2CRead(0x33, 0x800D, 1, &word), 0);
        EXPECT_EQ(word, 0x1234);
        // The failed attempt counts as the first of the two; the second became possible only
        // through the close in between.
        EXPECT_EQ(g_device.openCalls, 2);
        EXPECT_EQ(g_device.requests.back().fd, kDeviceFd);

        MLX90640_I2CClose();
        MLX90640_I2CClose();  // already closed: nothing more
        EXPECT_EQ(g_device.closed, std::vector<int>{kDeviceFd});
        // A transfer after the close opens the device a third time, so closing is not final.
        EXPECT_EQ(MLX90640_I2CWrite(0x33, 0x800D, 1), 0);
        EXPECT_EQ(g_device.openCalls, 3);
        EXPECT_EQ(g_device.lines, Lines{"I2C Read Error!"});
    });
}

TEST(LinuxI2C, WriteBeforeAnyReadOpensTheDevice) {
    // Without this the request would go to descriptor 0, standard input.
    InFreshProcess([] {
        g_device.reply = {0x00, 0x08};
        EXPECT_EQ(MLX90640_I2CWrite(0x33, 0x8000, 0x0030), 0);
        uint16_t status = 0;
        EXPECT_EQ(MLX90640_I2CRead(0x33, 0x8000, 1, &status), 0);
        EXPECT_EQ(status, 0x0008);
        // The write opened the device and the read used the same descriptor.
        EXPECT_EQ(g_device.openCalls, 1);
        ASSERT_EQ(g_device.requests.size(), 2u);
        EXPECT_EQ(g_device.requests[0].fd, kDeviceFd);
        EXPECT_EQ(g_device.requests[1].fd, kDeviceFd);
    });
}

TEST(LinuxI2C, DescriptorZeroIsOpenedOnlyOnce) {
    // With standard input closed, open() hands out descriptor 0.
    InFreshProcess([] {
        // Descriptor 0 is valid. A transport that took 0 to mean "not opened yet" would open the
        // device again on each of the three calls, and openCalls would not stay at 1.
        g_device.openResult = 0;
        g_device.reply = {0xBE, 0xEF};
        uint16_t word = 0;
        EXPECT_EQ(MLX90640_I2CRead(0x33, 0x800D, 1, &word), 0);
        EXPECT_EQ(MLX90640_I2CRead(0x33, 0x800D, 1, &word), 0);
        EXPECT_EQ(MLX90640_I2CWrite(0x33, 0x800D, word), 0);
        EXPECT_EQ(word, 0xBEEF);
        EXPECT_EQ(g_device.openCalls, 1);
        for (const Request &r : g_device.requests) {
            EXPECT_EQ(r.fd, 0);
        }
    });
}

TEST(LinuxI2C, ReadsThatDoNotFitAreRefusedWithoutTransfer) {
    InFreshProcess([] {
        // Larger than the 833 words requested first, so a read that was wrongly carried out would
        // stay inside the vector and be caught by the loop below.
        std::vector<uint16_t> big(900, 0x1111);
        EXPECT_EQ(MLX90640_I2CRead(0x33, 0x2400, 833, big.data()), -1);
        // The message length is a 16-bit field, and 0xFFFF words are 131070 bytes, which would be
        // cut to 0xFFFE there.
        EXPECT_EQ(MLX90640_I2CRead(0x33, 0x2400, 0xFFFF, big.data()), -1);
        EXPECT_EQ(MLX90640_I2CRead(0x33, 0x2400, 0, big.data()), -1);
        EXPECT_EQ(MLX90640_I2CRead(0x33, 0x2400, 1, nullptr), -1);
        for (uint16_t w : big) {
            ASSERT_EQ(w, 0x1111);
        }
        EXPECT_TRUE(g_device.requests.empty());
        // Each of the four refusals, zero words and a null destination included, reports one line,
        // like a failed transfer.
        EXPECT_EQ(g_device.lines, Lines(4, "I2C Read Error!"));
    });
}

// Neither call opens the device, sends a request or prints a line, whether the frequency given is
// sensible or negative.
TEST(LinuxI2C, InitAndFreqSetTouchNothing) {
    InFreshProcess([] {
        MLX90640_I2CInit();
        MLX90640_I2CFreqSet(400000);
        MLX90640_I2CFreqSet(-1);
        EXPECT_EQ(g_device.openCalls, 0);
        EXPECT_TRUE(g_device.requests.empty());
        EXPECT_TRUE(g_device.lines.empty());
    });
}

}  // namespace
