#include "net/abort_token.h"

namespace kestrelo {
namespace {
thread_local const AbortToken* tCurrentToken = nullptr;
}

ScopedAbortToken::ScopedAbortToken(const AbortToken* token) noexcept : previous_(tCurrentToken)
{
    tCurrentToken = token;
}

ScopedAbortToken::~ScopedAbortToken() { tCurrentToken = previous_; }

const AbortToken* currentAbortToken() noexcept { return tCurrentToken; }

}  // namespace kestrelo
