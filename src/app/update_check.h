#pragma once
#include <string>

namespace zs::app {

// Builds the update-check address from a configured API URL (empty when nothing is configured).
std::string updateCheckURL(const std::string& apiURL, const std::string& version);
// Asks the cloud for a newer version and logs the answer. Never fails the process.
void runUpdateCheck(const std::string& configPath);

}  // namespace zs::app
