// The identity of a file system, from real loop-mounted volumes: the UUID its
// superblock records, as the formatting tool's prober reads it from the
// image, whether the kernel answers the call every file system answers or,
// as before Linux 6.9, refuses it.

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/VolumeInfo.h"
#include "support/LoopMount.h"
#include "support/TestFiles.h"
#include "support/Unprivileged.h"

namespace geminor::test {
namespace {

using geminor::testing::LoopMount;

// The call every file system answers: a length byte and 16 bytes.
constexpr unsigned long everyFileSystemsUUIDCall = _IOC(_IOC_READ, 0x15, 0, 17);

// From here on this process's kernel refuses that call as one before 6.9
// does (ENOTTY); every other call goes through.
bool refuseEveryFileSystemsUUIDCall()
{
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_ioctl, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[1])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(everyFileSystemsUUIDCall), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOTTY),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

// The UUID the prober reads from the image, as 32 lower-case hex digits.
std::string uuidOfImage(const std::string& mountPoint)
{
    const auto image = std::filesystem::path(mountPoint).parent_path() / "image";
    auto text = geminor::testing::captureProgram({"blkid", "-p", "-s", "UUID", "-o", "value", image.string()}).output;
    text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == '-' || c == '\n'; }), text.end());
    std::transform(text.begin(), text.end(), text.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

TEST(VolumeIdentity, IsTheSuperblocksUUIDWithOrWithoutTheCallEveryFileSystemAnswers)
{
    struct Row {
        const char* name;
        std::vector<std::string> mkfs;
        long long size;
    };
    const std::vector<Row> rows = {
        {"ext4", LoopMount::ext4(), 16LL << 20},
        {"XFS", LoopMount::xfsWithReflink(), 320LL << 20},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        LoopMount volume(row.mkfs, row.size);
        if (!volume.mounted())
            GTEST_SKIP() << volume.reason();
        const auto expected = uuidOfImage(volume.path());
        ASSERT_EQ(expected.size(), 32u) << "the prober read no UUID";
        const auto identity = platform::fileSystemIdentity(volume.path());
        if (!identity)
            GTEST_SKIP() << "this kernel tells no identity of " << row.name
                         << " (ext4's own call came with Linux 6.0, every file system's with 6.9)";
        EXPECT_EQ(identity, expected);

        const auto refused = geminor::testing::runInChildProcess(refuseEveryFileSystemsUUIDCall, [&] {
            return platform::fileSystemIdentity(volume.path()).value_or("none");
        });
        ASSERT_TRUE(refused) << "the child could not refuse the call";
        EXPECT_EQ(*refused, expected) << "as before Linux 6.9";
    }
}

}  // namespace
}  // namespace geminor::test
