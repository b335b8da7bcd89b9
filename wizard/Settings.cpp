/*
 * Builds the wizard settings from the build's defaults and the environment's overrides, then
 * validates them with Check, which returns the first problem it finds or an empty string.
 */
#include "wizard/Settings.h"

#include <cstdlib>

namespace zav {

TWizardSettings TWizardSettings::Defaults() {
    return TWizardSettings{ZAV_DEFAULT_ROOT_URL, ZAV_DEFAULT_FTP_PASSWORD, ZAV_DEFAULT_PLAN_LETTERS};
}

std::string TWizardSettings::Check() const {
    if (RootUrl.rfind("http://", 0) != 0 || RootUrl.size() <= 7 || RootUrl.back() != '/')
        return "ZAV_ROOT_URL must be an http:// URL that ends with a slash: " + RootUrl;
    for (char c : RootUrl) {
        if (static_cast<unsigned char>(c) <= 32 || c == 127) return "ZAV_ROOT_URL holds a blank or control character";
    }
    bool lettersOk = PlanLetters.size() == 10;
    // "abcdefghij" passes; "abcdefghiJ" or a nine-letter table fails.
    for (char c : PlanLetters) lettersOk = lettersOk && c >= 'a' && c <= 'z';
    if (!lettersOk) return "ZAV_PLAN_LETTERS must be ten lower-case letters a-z";
    return {};
}

std::optional<TWizardSettings> TWizardSettings::FromEnvironment(std::string& error) {
    TWizardSettings s = Defaults();
    if (const char* v = std::getenv("ZAV_ROOT_URL"); v != nullptr && *v != '\0') s.RootUrl = v;
    // Unlike the other two, an empty value still replaces the default password.
    if (const char* v = std::getenv("ZAV_FTP_PASSWORD"); v != nullptr) s.FtpPassword = v;
    if (const char* v = std::getenv("ZAV_PLAN_LETTERS"); v != nullptr && *v != '\0') s.PlanLetters = v;
    error = s.Check();
    if (!error.empty()) return std::nullopt;
    return s;
}

}  // namespace zav
