#pragma once

#include <string>

namespace halvix::platform {

// Opens `url` in the desktop's browser with xdg-open when it is installed,
// in a detached process whose output is discarded. Never waits for it and
// never fails: without xdg-open nothing happens.
void openInBrowser(const std::string& url);

} // namespace halvix::platform
