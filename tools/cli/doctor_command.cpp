// calvendra-tool doctor: checks the board set-up the viewer needs, one line
// per check, with the fix for anything that does not pass.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "cli/command_common.h"
#include "cli/tool.h"
#include "doctor/categories.h"
#include "doctor/report.h"
#include "mlx90640-driver/MLX90640_I2C_Driver.h"

namespace calvendra::tools {
namespace {

using namespace calvendra::doctor;

// Values as the parser stores them; run_doctor merges the two name lists and the headless flag
// into the options before the checks run.
struct DoctorArguments {
    bool json = false;
    bool verbose = false;
    bool headless = false;
    DoctorOptions options;
    std::vector<std::string> only, skip;
};

// While the checks run, whatever they print (the sensor library's refused
// transfers, the display probe's complaints from SDL and its back ends) goes
// to a file of its own instead of the terminal, so that the report is all a
// user sees; --verbose shows it on standard error afterwards.
class HeldOutput {
  public:
    // Without a temporary file nothing is redirected: output goes to the terminal as usual, and
    // the null pointer tells the destructor that there is nothing to undo.
    explicit HeldOutput(bool show) : show_(show), file_(std::tmpfile()) {
        if (file_ == nullptr) {
            return;
        }
        // Text buffered earlier must leave now, or it would be flushed into the temporary file
        // later.
        std::fflush(stdout);
        std::fflush(stderr);
        // Copies of the original descriptors, the only way back to the terminal or pipe once the
        // two numbers are reused.
        saved_out_ = dup(STDOUT_FILENO);
        saved_err_ = dup(STDERR_FILENO);
        // Redirecting the descriptors rather than the C streams also catches libraries that write
        // to 1 and 2 directly.
        dup2(fileno(file_), STDOUT_FILENO);
        dup2(fileno(file_), STDERR_FILENO);
    }
    ~HeldOutput() {
        if (file_ == nullptr) {
            return;
        }
        // Flushed while both descriptors still lead to the file; after the restore, leftover text
        // from the checks would come out mixed with the report.
        std::fflush(stdout);
        std::fflush(stderr);
        dup2(saved_out_, STDOUT_FILENO);
        dup2(saved_err_, STDERR_FILENO);
        close(saved_out_);
        close(saved_err_);
        if (show_) {
            // The duplicated descriptors share the file's offset, which stands at the end of what
            // was written, so reading has to go back to the start.
            std::rewind(file_);
            char buffer[4096];
            for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;) {
                std::fwrite(buffer, 1, n, stderr);
            }
        }
        std::fclose(file_);
    }
    HeldOutput(const HeldOutput &) = delete;
    HeldOutput &operator=(const HeldOutput &) = delete;

  private:
    bool show_;
    std::FILE *file_;
    int saved_out_ = -1, saved_err_ = -1;
};

// The library's lines, to the held standard error.
void report_library_line(const char *line, void *) {
    std::fprintf(stderr, "%s\n", line);
}

// Settles the options first, runs the checks with output held back, and prints the report once the
// streams are restored. The exit code follows the report, in text and JSON form alike.
int run_doctor(DoctorArguments &a) {
    std::error_code error;
    if (!std::filesystem::is_directory(a.options.root, error)) {
        error_line("doctor: --root " + a.options.root + ": no such folder");
        return kExitUsage;
    }
    a.options.only.insert(a.only.begin(), a.only.end());
    a.options.skip.insert(a.skip.begin(), a.skip.end());
    if (a.headless) {
        // The flag is shorthand for one more skipped category and adds to whatever --skip named.
        a.options.skip.insert("display");
    }
    Report report;
    {
        // The inner block sets the lifetime: leaving it restores standard output, which must
        // happen before the report is printed. The context is declared after this object and so is
        // destroyed before it, while output is still held; the report lives outside the block to
        // outlast both.
        HeldOutput held(a.verbose);
        MLX90640_I2CSetReporter(report_library_line, nullptr);
        DoctorContext context(a.options);
        report = diagnose(context);
        MLX90640_I2CSetReporter(nullptr, nullptr);
    }
    if (a.json) {
        std::fputs(report.json().c_str(), stdout);
    } else {
        report.print_text(stdout);
    }
    std::fflush(stdout);
    return report.exit_status() == 0 ? kExitOk : kExitFailure;
}

// Built from categories() on every call, so the help text and the validator's message follow that
// list without a second copy to maintain.
std::string category_names() {
    std::string names;
    for (const Category &c : categories()) {
        names += (names.empty() ? "" : ", ") + c.name;
    }
    return names;
}

// A list of category names, each one the doctor has.
CLI::Validator category_list() {
    // CLI11 takes an empty string from a validator as acceptance and any other text as the error
    // to show.
    return CLI::Validator(
        [](std::string &name) {
            return is_category(name) ? std::string()
                                     : name + " is not a category (" + category_names() + ")";
        },
        "CATEGORY");
}

}  // namespace

Command add_doctor_command(CLI::App &app) {
    auto a = std::make_shared<DoctorArguments>();
    // Stored before parsing, so --root overrides the environment variable, which in turn overrides
    // "/".
    const char *root = std::getenv("CALVENDRA_DOCTOR_ROOT");
    a->options.root = root ? root : "/";
    CLI::App *command = app.add_subcommand(
        "doctor", "check the board set-up the viewer needs, and say how to fix it");
    command->add_flag("--json", a->json, "the report as JSON");
    command->add_flag("-v,--verbose", a->verbose,
                      "show what the sensor library and the display probe printed, on standard "
                      "error after the checks");
    // The delimiter lets one argument carry several names separated by commas; they are split
    // first, and the check then sees them one at a time.
    command
        ->add_option("--only", a->only,
                     "run only these categories of checks (" + category_names() + ")")
        ->delimiter(',')
        ->check(category_list());
    command->add_option("--skip", a->skip, "leave these categories out")
        ->delimiter(',')
        ->check(category_list());
    command->add_flag("--headless", a->headless, "leave the display checks out (--skip display)");
    command->add_option("--root", a->options.root,
                        "read /sys, /proc, /dev and /boot below this folder "
                        "(default: $CALVENDRA_DOCTOR_ROOT or /)");
    command->add_option("--device", a->options.device,
                        "the bus device to check (default: ROOT/dev/i2c-1)");
    command->add_option("--seconds", a->options.seconds, "length of the live check, 0.2 to 60")
        ->check(CLI::Validator(
            [](std::string &text) {
                // Text that is not a number is refused by the first half of the condition below.
                // Both ends of the range are allowed: 0.2 and 60 pass, 0.1 and 61 do not.
                double seconds = 0;
                const bool number = CLI::detail::lexical_cast(text, seconds);
                return number && seconds >= 0.2 && seconds <= 60 ? std::string()
                                                                 : "must be 0.2 to 60, not " + text;
            },
            "S"))
        ->capture_default_str();
    return {command, [a] { return run_doctor(*a); }};
}

}  // namespace calvendra::tools
