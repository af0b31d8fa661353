#pragma once

// Protected per-user storage for credentials. Plain C++ so that any platform can provide one
// and tests can hand in their own.

#include <functional>
#include <memory>
#include <string>

namespace zentill {

class SecretStore {
public:
    enum class Status {
        Ok,           // read: the secret is in `value`; write/remove: done
        NotFound,     // no secret under that key (for remove: nothing to remove)
        Unavailable,  // no protected store answered (no backend, locked, denied, broken)
    };

    struct Answer {
        Status status = Status::Unavailable;
        std::string value;   // the secret, for a successful read
        std::string detail;  // why, when Unavailable; never carries the secret itself
    };

    using Callback = std::function<void(Answer)>;

    virtual ~SecretStore() = default;

    // Each call answers exactly once through `done`, on the calling thread; the answer may come
    // before the call returns or much later (a keyring that waits for the user to unlock it).
    // Callers put their own time limit on it.
    virtual void read(const std::string& key, Callback done) = 0;
    virtual void write(const std::string& key, const std::string& value, Callback done) = 0;
    virtual void remove(const std::string& key, Callback done) = 0;
};

// The system's credential store through QtKeychain: the Secret Service on Linux, the Windows
// credential store on Windows. Entries are filed under `service`. Never falls back to storing
// a secret in a plain file.
std::unique_ptr<SecretStore> makeKeychainSecretStore(std::string service);

}  // namespace zentill
