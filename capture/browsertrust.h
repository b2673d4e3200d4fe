#pragma once

#include <string>
#include <vector>

// The program's root certificate in the user's own NSS-based browsers: Chromium, Chrome and
// QtWebEngine read ~/.pki/nssdb, Firefox each profile's cert9.db. certutil (libnss3-tools) changes
// them; nothing outside the user's home is touched and no privilege is asked for.
namespace capture {

constexpr const char* rootNickname = "Fetchora Root";

// One store and how it ended.
struct StoreTrust {
  enum class Result { Changed, AlreadySo, Busy, Failed };
  std::string store;  // the store's folder
  Result result = Result::Failed;
  std::string reason;  // for Busy and Failed
};

// With trust: every certificate under the nickname is removed from each store and the root at
// certificatePath added, trusted for TLS servers ("C,,"); ~/.pki/nssdb is made (empty password) when
// missing. Without: every certificate under the nickname is removed. A Firefox profile whose
// .parentlock a running process holds is left as it is (Busy). home is the user's home folder;
// certutil the program to run.
std::vector<StoreTrust> setRootTrust(const std::string& home, const std::string& certificatePath, bool trust,
                                     const std::string& certutil = "/usr/bin/certutil");

// Whether every store ended as asked (changed or already so).
bool allAsAsked(const std::vector<StoreTrust>& stores);

// The status text: how many stores changed, and those that could not be, with why.
std::string trustStatusText(const std::vector<StoreTrust>& stores, bool trust);

// One line for a store, as fetchora-cli prints it: "STATE STORE[: REASON]".
std::string storeLine(const StoreTrust& store);

}  // namespace capture
