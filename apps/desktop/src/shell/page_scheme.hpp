#pragma once
// The page's origin: every request of the page scheme is answered from the embedded assets by the
// lookup rule, HTML with the document's security policy as its "Content-Security-Policy" header.
// GUI thread only (WebKit calls the scheme handler there).

#include <webkit2/webkit2.h>

#include "shell/context.hpp"

namespace halvex_desktop::shell {

void answer_page_request(const AppContext& ctx, WebKitURISchemeRequest* request);

}  // namespace halvex_desktop::shell
