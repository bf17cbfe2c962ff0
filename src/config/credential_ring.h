// The ordered list of item-detail credentials a generation run rotates
// through. Read from options/credentials under the home folder: one
// credential a line, key and secret separated by white space; blank lines
// and lines starting with "#" are skipped. Like an ssh key, the file is
// refused unless only its owner may read or write it. Secrets are never
// logged, printed or shown.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "net/api_credential.h"

namespace kestrelo {

class CredentialRing {
public:
    CredentialRing() = default;
    explicit CredentialRing(std::vector<ApiCredential> credentials) : credentials_(std::move(credentials)) {}

    struct LoadResult {
        bool ok = false;
        // Why the file was refused (GBK, for the log or a message box);
        // empty when ok. Never contains a secret.
        std::string error;
        // Lines that were skipped (longer than any credential can be), each
        // naming the file and the line number; GBK.
        std::vector<std::string> notes;
    };
    // Replaces the ring with the file's credentials. On failure the ring is empty.
    LoadResult load(const std::filesystem::path& file);

    bool empty() const { return credentials_.empty(); }
    int size() const { return static_cast<int>(credentials_.size()); }
    // 0-based; the ring wraps, so any index is valid on a non-empty ring.
    const ApiCredential& at(int index) const;

private:
    std::vector<ApiCredential> credentials_;
};

// The message start-up shows when the ring is empty.
std::string credentialRingEmptyMessage();

// Why a key and secret cannot be a line of the credentials file (GBK), or
// empty when they can: both present, no white space, the key not starting
// with "#", the line not over the length a credential may have.
std::string credentialProblem(const ApiCredential& credential);

// Writes the credentials as the credentials file, one "key secret" line
// each, readable and writable by its owner only (0600) from the moment it
// exists, replacing any old file whole. A missing options folder is created
// (0700). Returns empty, or why nothing was written (GBK, no secret in it).
std::string writeCredentialsFile(const std::filesystem::path& file, const std::vector<ApiCredential>& credentials);

}  // namespace kestrelo
