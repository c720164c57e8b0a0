#pragma once
#include <string>

namespace w5core_crash {

// Installs handlers of the fatal signals that write a report into folder (which must exist) with
// async-signal-safe calls only, then restore the default action and re-raise the signal.
void install(const std::string& folder);

} // namespace w5core_crash
