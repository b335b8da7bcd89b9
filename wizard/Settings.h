#pragma once
// The wizard's build settings: the root URL of the maker's web server, the FTP log-in password
// and the letter table of the plan file names. The build fixes their defaults (CMake options
// ZAV_ROOT_URL, ZAV_FTP_PASSWORD, ZAV_PLAN_LETTERS); environment variables of the same names
// override them at run time.

#include <optional>
#include <string>

namespace zav {

struct TWizardSettings {
    std::string RootUrl;      // scheme http, ends with a slash
    std::string FtpPassword;  // sent to FTP servers only; never shown
    std::string PlanLetters;  // ten lower-case letters, one per decimal digit

    // The build's defaults.
    static TWizardSettings Defaults();
    // The defaults with the environment's overrides. Nothing, with `error` set, when a value is
    // not usable (a root URL that is not http or lacks its final slash, a letter table that is
    // not ten lower-case letters).
    static std::optional<TWizardSettings> FromEnvironment(std::string& error);
    // Why the settings are not usable; empty when they are.
    std::string Check() const;
};

}  // namespace zav
