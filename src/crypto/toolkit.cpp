#include "crypto/toolkit.h"

#include <array>
#include <cerrno>
#include <fcntl.h>

#include "crypto/base64.h"
#include "platform/handles.h"
#include "platform/os.h"

namespace {

struct ToolkitState {
    uint32_t init_count = 0;
    // The seed of the toolkit's random generator, read at set-up. imgmgr draws no random
    // numbers, so no generator is built on it.
    bool random_seeded = false;
    std::array<uint8_t, 32> random_seed{};
};

ToolkitState toolkit_state;

bool read_random_seed(std::array<uint8_t, 32>& seed)
{
    UniqueFd fd(os_open("/dev/urandom", O_RDONLY));
    if (!fd.valid())
        return false;
    size_t filled = 0;
    while (filled < seed.size()) {
        const ssize_t got = os_read(fd.get(), seed.data() + filled, seed.size() - filled);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        filled += static_cast<size_t>(got);
    }
    return true;
}

}  // namespace

int32_t TOOLKIT_init()
{
    if (toolkit_state.init_count > 0) {
        ++toolkit_state.init_count;
        return TK_OK;
    }
    BASE64_initializeContext();
    toolkit_state.random_seeded = read_random_seed(toolkit_state.random_seed);
    // Set up once, seeded or not: a later call does no work, it only counts.
    toolkit_state.init_count = 1;
    return toolkit_state.random_seeded ? TK_OK : TK_ERR_RANDOM_SEED;
}
