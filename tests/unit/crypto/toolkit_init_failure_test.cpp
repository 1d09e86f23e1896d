// Runs in a program of its own: the toolkit's first initialisation here must be one that fails.
#include <gtest/gtest.h>

#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "crypto/base64.h"
#include "crypto/toolkit.h"

namespace {

// A process at its descriptor limit: every open fails, /dev/urandom's too.
class NoFreeDescriptors {
public:
    NoFreeDescriptors()
    {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit low = saved_;
        low.rlim_cur = 64;
        setrlimit(RLIMIT_NOFILE, &low);
        for (int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0; fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC))
            held_.push_back(fd);
    }
    ~NoFreeDescriptors()
    {
        for (int fd : held_)
            ::close(fd);
        setrlimit(RLIMIT_NOFILE, &saved_);
    }
    NoFreeDescriptors(const NoFreeDescriptors&) = delete;
    NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;

    bool full() const
    {
        const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return true;
        ::close(fd);
        return false;
    }

private:
    rlimit saved_{};
    std::vector<int> held_;
};

TEST(ToolkitInitFailure, OnlyTheFirstCallWorksEvenWhenItsSeedReadFails)
{
    {
        NoFreeDescriptors exhausted;
        ASSERT_TRUE(exhausted.full());
        EXPECT_EQ(TOOLKIT_init(), TK_ERR_RANDOM_SEED);
        // The seed cannot be read now either: a call that tried again would fail again.
        EXPECT_EQ(TOOLKIT_init(), TK_OK);
    }
    EXPECT_EQ(TOOLKIT_init(), TK_OK);

    // The first call built the decoding table all the same.
    uint8_t out[3];
    uint32_t len = 0;
    EXPECT_EQ(BASE64_decodeMessage(reinterpret_cast<const uint8_t*>("Zm9v"), 4, out, 3, &len), TK_OK);
    EXPECT_EQ(len, 3u);
}

}  // namespace
