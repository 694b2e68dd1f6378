#include "host/platform/linux/PamPasswordChecker.h"

#include <security/pam_appl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/base/ProcessUser.h"

namespace zelto {
namespace {

constexpr const char* kPamService = "zelto-host";

// Answers every hidden prompt with the password and every other prompt with nothing. PAM frees
// the answers (and its modules wipe the password they were given).
int converse(int count, const pam_message** messages, pam_response** responses, void* data) {
    if (count <= 0 || count > PAM_MAX_NUM_MSG)
        return PAM_CONV_ERR;
    auto* answers = static_cast<pam_response*>(std::calloc(count, sizeof(pam_response)));
    if (answers == nullptr)
        return PAM_BUF_ERR;
    const auto* password = static_cast<const std::string*>(data);
    for (int i = 0; i < count; ++i) {
        if (messages[i]->msg_style != PAM_PROMPT_ECHO_OFF)
            continue;
        answers[i].resp = ::strdup(password->c_str());
        if (answers[i].resp == nullptr) {
            for (int j = 0; j < i; ++j)
                if (answers[j].resp != nullptr) {
                    ::explicit_bzero(answers[j].resp, std::strlen(answers[j].resp));
                    std::free(answers[j].resp);
                }
            std::free(answers);
            return PAM_BUF_ERR;
        }
    }
    *responses = answers;
    return PAM_SUCCESS;
}

} // namespace

PasswordChecker::Verdict PamPasswordChecker::check(const std::string& username,
                                                   const std::string& password) {
    // A name PAM would cut at a NUL is not a name in the password database.
    if (username.empty() || username.find('\0') != std::string::npos ||
        password.find('\0') != std::string::npos)
        return Verdict::invalid;
    if (::geteuid() != 0 && username != processUserName().value_or("") &&
        ::access("/etc/shadow", R_OK) != 0)
        return Verdict::unavailable;

    pam_conv conversation{converse, const_cast<std::string*>(&password)};
    pam_handle_t* handle = nullptr;
    int rc = ::pam_start(kPamService, username.c_str(), &conversation, &handle);
    if (rc != PAM_SUCCESS)
        return Verdict::unavailable;
    rc = ::pam_authenticate(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    // The right password of an account that may not be used (expired, locked, its password
    // expired) opens nothing: account management has the last word.
    if (rc == PAM_SUCCESS)
        rc = ::pam_acct_mgmt(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    ::pam_end(handle, rc);
    switch (rc) {
    case PAM_SUCCESS:
        return Verdict::valid;
    case PAM_AUTHINFO_UNAVAIL:
    case PAM_ABORT:
    case PAM_BUF_ERR:
    case PAM_SYSTEM_ERR:
        return Verdict::unavailable;
    default:
        return Verdict::invalid;
    }
}

} // namespace zelto
