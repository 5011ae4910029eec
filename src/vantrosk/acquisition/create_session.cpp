#include "acquisition/acquisition.hpp"
#include "support/call.hpp"
#include "support/globals.hpp"

namespace vantrosk::acquisition {

namespace {

using support::Name;
using support::Ref;

Ref create_session(support::Arguments)
{
    static Name requests{"requests"};
    static Name session_class{"Session"};
    static Name http_adapter{"HTTPAdapter"};
    static Name max_retries{"max_retries"};
    static Name default_retry_strategy{"DEFAULT_RETRY_STRATEGY"};
    static Name mount{"mount"};
    static Name https_prefix{"https://"};
    static Name http_prefix{"http://"};

    Ref session = support::call_method(support::global(requests), session_class);
    Ref adapter_class = support::global(http_adapter);
    Ref adapter = support::call(adapter_class, support::kw(max_retries, support::global(default_retry_strategy)));
    support::call_method(session, mount, https_prefix, adapter);
    support::call_method(session, mount, http_prefix, adapter);
    return session;
}

constexpr support::Annotation annotations[] = {{"return", "requests.Session"}};

}  // namespace

const support::FunctionSpec create_session_spec{
    "_create_session", "_create_session", "Create configured HTTP session with retry logic", {}, annotations,
    create_session,
};

}  // namespace vantrosk::acquisition
