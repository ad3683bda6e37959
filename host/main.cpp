// quorvel-proxy: the command-line host of the proxy library (arguments and dispatch).
#include <exception>
#include <string>

#include <CLI/CLI.hpp>

#include "host/admin_address.h"
#include "host/commands.h"
#include "host/config_json.h"
#include "host/dependency_versions.h"
#include "host/exit_codes.h"
#include "host/messages.h"
#include "quorvel_proxy.h"

static const char *const PROGRAM_FOOTER =
    "Exit codes: 0 ok; 1 the proxy did not start (the library's error is printed); 2 bad arguments or\n"
    "configuration file; 3 the admin endpoint could not listen; 130 a second SIGINT cut the stop short.\n";

// CLI11 reports parse errors as exceptions; they end here as one line and exit code 2.
static int parse_arguments(CLI::App *app, int argc, char **argv)
{
    try {
        app->parse(argc, argv);
    } catch (const CLI::ParseError &error) {
        // --help and --version come as "errors" with exit code 0: print them as CLI11 does.
        if (error.get_exit_code() == 0)
            return app->exit(error);
        say("%s (see --help)", error.what());
        return EXIT_USAGE;
    }
    return -1;
}

static int run_program(int argc, char **argv)
{
    CLI::App app{"Reverse proxy for HTTP/1.x: runs the quorvel-proxy library with a JSON configuration file.",
                 "quorvel-proxy"};
    app.footer(PROGRAM_FOOTER);
    app.set_version_flag("--version",
                         std::string("quorvel-proxy ") + proxy_version() + " (" + dependency_versions() + ")");
    CheckOptions check_options{};
    CLI::Option *check = app.add_option("--check", check_options.config_path,
                                        "Check CONFIG.json as a start would, without binding its ports: the library "
                                        "starts with it on other ports and stops at once. Says whether the configured "
                                        "ports are free now, which fails the check only with --require-free-ports.");
    check->type_name("CONFIG.json");
    app.add_flag("--require-free-ports", check_options.require_free_ports,
                 "With --check: fail when a configured port is not free now (another program, or a running proxy, "
                 "holds it).")
        ->needs(check);
    std::string check_admin_text;
    app.add_option("--admin", check_admin_text,
                   "With --check: the --admin ADDRESS the run will have, which must not take a port of the "
                   "configuration.")
        ->type_name("ADDRESS")
        ->needs(check);

    RunOptions run{};
    std::string admin_text;
    CLI::App *run_command =
        app.add_subcommand("run", "Run the proxy with CONFIG.json until SIGINT or SIGTERM, then stop it and exit 0; SIGHUP reloads CONFIG.json, SIGUSR1 reopens the access log.");
    run_command->add_option("config", run.config_path, "The configuration file (JSON text, at most 1 MiB).")
        ->required()
        ->type_name("CONFIG.json");
    run_command->add_flag("--watch", run.watch,
                          "Show the status once a second: a live view on a terminal, else one JSON line per "
                          "second on standard error.");
    run_command
        ->add_option("--admin", admin_text,
                     "Serve GET /status and GET /metrics over HTTP on IPV4:PORT or PORT (host 127.0.0.1; port 0 "
                     "picks a free one). Off unless given.")
        ->type_name("ADDRESS");
    run_command
        ->add_option("--access-log", run.access_log_path,
                     "Write the access log (combined format) to PATH: sets the configuration's \"access_log\" to "
                     "{\"path\": PATH}, also at each reload. SIGUSR1 reopens the file after a rotation.")
        ->type_name("PATH");
    run_command->excludes(check);
    app.require_subcommand(0, 1);

    const int parsed = parse_arguments(&app, argc, argv);
    if (parsed >= 0)
        return parsed;
    if (!check_options.config_path.empty()) {
        check_options.admin_given = !check_admin_text.empty();
        std::string reason;
        if (check_options.admin_given && !admin_address_parse(check_admin_text, &check_options.admin, &reason)) {
            say("--admin %s: %s", check_admin_text.c_str(), reason.c_str());
            return EXIT_USAGE;
        }
        return command_check(check_options);
    }
    if (!run_command->parsed()) {
        say("nothing to do: give 'run CONFIG.json' or '--check CONFIG.json' (see --help)");
        return EXIT_USAGE;
    }
    if (run_command->count("--access-log") > 0) {
        const std::string problem = access_log_path_problem(run.access_log_path);
        if (!problem.empty()) {
            say("--access-log %s: %s", run.access_log_path.c_str(), problem.c_str());
            return EXIT_USAGE;
        }
    }
    run.admin_enabled = !admin_text.empty() || run_command->count("--admin") > 0;
    if (run.admin_enabled) {
        std::string reason;
        if (!admin_address_parse(admin_text, &run.admin, &reason)) {
            say("--admin %s: %s", admin_text.c_str(), reason.c_str());
            return EXIT_USAGE;
        }
    }
    return command_run(run);
}

int main(int argc, char **argv)
{
    // Nothing of ours throws; this catches what the libraries might (an allocation failure), so
    // that the program still ends with one line instead of an abort.
    try {
        return run_program(argc, argv);
    } catch (const std::exception &error) {
        say("unexpected failure: %s", error.what());
    } catch (...) {
        say("unexpected failure");
    }
    return EXIT_START_FAILED;
}
