/*
 * Implements the profile store. Ids are checked to be plain file names before they become
 * <cacheDir>/<id>.json; the constructor preloads every JSON file in the directory, GetProfile
 * fills the map lazily from a file or the built-in profile, and RegisterCustomProfile holds a
 * profile in memory and then writes it. mu_ guards the map, while writeMu_ serialises file writes.
 */
#include "profile/manager.h"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "platform/system.h"

namespace fs = std::filesystem;

namespace zs::profile {

// The explicit length 3 puts the NUL byte in the search set alongside '/' and '\\'; a plain
// literal would end at the NUL. Example: "a/b", "..", "" are refused, "my-profile" is accepted.
bool isPlainFileName(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  return id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

Status validateProfileID(std::string_view id) {
  if (isPlainFileName(id)) return OkStatus();
  return errorf("invalid profile id {}: must be a plain file name", goQuote(id));
}

// A failed mkdirAll is discarded; load() then finds no directory and the store starts empty.
Manager::Manager(std::string cacheDir) : cacheDir_(std::move(cacheDir)) {
  (void)sys::mkdirAll(cacheDir_, 0755);
  load();
}

std::unique_ptr<Manager> NewManager() {
  return std::make_unique<Manager>((fs::path("data") / "profiles").string());
}

std::string Manager::pathFor(std::string_view id) const {
  return (fs::path(cacheDir_) / (std::string(id) + ".json")).string();
}

// An unreadable directory returns quietly, and files that fail to read or parse are skipped one by
// one. Each profile is held under its file name minus ".json", not under its ID field, so "a.json"
// holding id "b" is found as "a".
void Manager::load() {
  std::error_code ec;
  fs::directory_iterator it(cacheDir_, ec);
  if (ec) return;
  std::lock_guard lock(mu_);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& entry = *it;
    std::error_code dec;
    if (entry.is_directory(dec)) continue;
    std::string name = entry.path().filename().string();
    if (name.size() < 5 || !endsWith(name, ".json")) continue;
    auto data = sys::readFile(entry.path().string());
    if (!data.ok()) continue;
    auto p = FromJSON(data.value());
    if (!p.ok()) continue;
    profiles_[name.substr(0, name.size() - 5)] = std::move(p.value());
  }
}

// The lock is held across the file read. Whatever a file or the built-in profile yields is cached
// in the map, so later edits to that file are not seen by this Manager.
Result<Profile> Manager::GetProfile(std::string_view id) {
  std::lock_guard lock(mu_);
  if (auto it = profiles_.find(id); it != profiles_.end()) return it->second;
  if (isPlainFileName(id)) {
    const std::string path = pathFor(id);
    std::error_code ec;
    // A directory named <id>.json is skipped rather than read.
    if (!fs::is_directory(path, ec)) {
      if (auto data = sys::readFile(path); data.ok()) {
        if (auto p = FromJSON(data.value()); p.ok()) {
          profiles_[std::string(id)] = p.value();
          return std::move(p.value());
        }
      }
    }
  }
  if (auto b = GetBuiltInProfile(id); b.ok()) {
    profiles_[std::string(id)] = b.value();
    return std::move(b.value());
  }
  return errorf("profile not found: {}", id);
}

// Does not touch the map. updated_at is stamped on the caller's profile before the write, so it
// changes even when writing fails.
Status Manager::SaveToFile(Profile& profile) {
  if (auto st = profile.Validate(); !st.ok()) return st;
  if (auto st = validateProfileID(profile.ID); !st.ok()) return st;
  profile.UpdatedAt = std::chrono::system_clock::now();
  std::lock_guard lock(writeMu_);
  return sys::writeFileAtomic(pathFor(profile.ID), profile.ToJSON(), 0644);
}

Status Manager::RegisterCustomProfile(Profile profile) {
  if (auto st = profile.Validate(); !st.ok()) return st;
  // Refused before it is held, so such an id is never served from memory either.
  if (auto st = validateProfileID(profile.ID); !st.ok()) return st;
  profile.UpdatedAt = std::chrono::system_clock::now();
  {
    std::lock_guard lock(mu_);
    // Held before the save, so the profile stays served from memory when only the file write
    // fails.
    profiles_[profile.ID] = profile;
  }
  Status st = SaveToFile(profile);
  // Saving stamps again; the held copy carries the stamp the file has.
  std::lock_guard lock(mu_);
  profiles_[profile.ID].UpdatedAt = profile.UpdatedAt;
  return st;
}

}  // namespace zs::profile
