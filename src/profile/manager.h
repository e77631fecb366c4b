#pragma once
// The profile store: uploaded profiles held in memory by id, one JSON file each under
// data/profiles, and the built-in profile answered for its id.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "profile/model.h"

namespace zs::profile {

// Ids name cache files, so only plain file names are accepted: no separator, not "." or "..".
bool isPlainFileName(std::string_view id);
// The refusal text for an id that is not a plain file name; OK otherwise.
Status validateProfileID(std::string_view id);

class Manager {
 public:
  // Creates the directory (failure ignored: the store starts empty) and loads every *.json file,
  // held under its file name.
  explicit Manager(std::string cacheDir = "data/profiles");

  // Memory, then the cache file, then the built-in profiles; else "profile not found: <id>".
  Result<Profile> GetProfile(std::string_view id);
  // Validates, stamps updated_at and writes <cacheDir>/<id>.json (0644).
  Status SaveToFile(Profile& profile);
  // Validates, stamps updated_at, holds the profile under its id and saves it. The profile stays
  // held when only the save failed.
  Status RegisterCustomProfile(Profile profile);

  const std::string& cacheDir() const { return cacheDir_; }

 private:
  void load();
  std::string pathFor(std::string_view id) const;

  std::string cacheDir_;
  std::mutex mu_;       // the map
  std::mutex writeMu_;  // cache file writes (they share a temporary name per process)
  std::map<std::string, Profile, std::less<>> profiles_;
};

// The store over data/profiles in the working directory.
std::unique_ptr<Manager> NewManager();

}  // namespace zs::profile
