/*
 * Builds the HTTP session through which fetch_data sends its requests. One adapter carrying
 * DEFAULT_RETRY_STRATEGY serves both URL schemes.
 */
#include "acquisition/acquisition.hpp"
#include "support/call.hpp"
#include "support/globals.hpp"

namespace vantrosk::acquisition {

namespace {

using support::Ref;

Ref create_session(support::Arguments)
{
    Ref session = support::call_method(support::global("requests"_py), "Session"_py);
    Ref adapter_class = support::global("HTTPAdapter"_py);
    Ref adapter = support::call(adapter_class,
                                support::kw("max_retries"_py, support::global("DEFAULT_RETRY_STRATEGY"_py)));
    // Mounting on a prefix replaces the adapter a new Session already has for it. A scheme left
    // out here would keep the default adapter, without this retry strategy.
    support::call_method(session, "mount"_py, "https://"_py, adapter);
    support::call_method(session, "mount"_py, "http://"_py, adapter);
    return session;
}

constexpr support::Annotation annotations[] = {{"return", "requests.Session"}};

}  // namespace

const support::FunctionSpec create_session_spec{
    "_create_session", "_create_session", "Create configured HTTP session with retry logic", {},
    annotations,       create_session,
};

}  // namespace vantrosk::acquisition
