#pragma once
// A locale whose decimal separator is a comma (German), made current for the calling thread
// while the object lives: the desktop window's toolkit sets the user's locale for the process,
// and numbers that go into files, wire frames or the page must not follow it. The locale is
// built with localedef into a temporary folder, so the test needs no locale installed; where
// it cannot be built, ok() is false and the test is skipped.

#include <locale.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace brannox::testing {

class CommaLocale {
  public:
    CommaLocale() {
        char tmpl[] = "/tmp/brannox-locale-XXXXXX";
        if (!::mkdtemp(tmpl)) return;
        dir_ = tmpl;
        const std::string build =
            "localedef -i de_DE -f UTF-8 '" + dir_ + "/de_DE.UTF-8' >/dev/null 2>&1 </dev/null";
        if (std::system(build.c_str()) != 0) return;
        const char* before = std::getenv("LOCPATH");
        const std::string saved = before ? before : "";
        ::setenv("LOCPATH", dir_.c_str(), 1);
        comma_ = ::newlocale(LC_NUMERIC_MASK, "de_DE.UTF-8", locale_t{});
        if (before)
            ::setenv("LOCPATH", saved.c_str(), 1);
        else
            ::unsetenv("LOCPATH");
        if (comma_) previous_ = ::uselocale(comma_);
    }
    ~CommaLocale() {
        if (comma_) {
            ::uselocale(previous_);
            ::freelocale(comma_);
        }
        if (!dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
    }
    CommaLocale(const CommaLocale&) = delete;
    CommaLocale& operator=(const CommaLocale&) = delete;

    bool ok() const { return comma_ != locale_t{}; }

  private:
    std::string dir_;
    locale_t comma_{};
    locale_t previous_{};
};

}  // namespace brannox::testing
