// imgtool: builds, signs, inspects and verifies image files with the device's own format, CRC and
// signature code.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include "check.h"
#include "component_spec.h"
#include "crypto/toolkit.h"
#include "inspect.h"
#include "keys.h"
#include "signing.h"
#include "stick.h"
#include "verdict/trusted_keys.h"

namespace {

// Every run_ function returns one of these, and main passes it on unchanged as the process status.
constexpr int EXIT_OK = 0;
constexpr int EXIT_BAD = 1;    // a file could not be used, or an image is not sound
constexpr int EXIT_USAGE = 2;  // the command line itself is wrong

// Goes to standard output for "imgtool --help" and to standard error when no command is given.
const char* const MAIN_HELP =
    "Usage: imgtool COMMAND [ARGS]\n"
    "\n"
    "Builds, signs, inspects and verifies image files for the switch's image manager.\n"
    "\n"
    "Commands:\n"
    "  create OUT ...   write a new image holding one component\n"
    "  append OUT ...   add one component to the end of an existing image\n"
    "  info FILE        describe every component of an image and check its CRC\n"
    "  verify FILE      check every component's CRC and signature against a public key\n"
    "  digest FILE      print the SHA-256 of a component's payload, for an external signer\n"
    "  check FILE       say what the switch would do with an image in one role, by its own code\n"
    "  stick DIR        check a USB stick's images in their roles and write them only if all pass\n"
    "\n"
    "Run 'imgtool COMMAND --help' for the options of a command.\n"
    "Exit status: 0 success, 1 a file could not be used or an image is not sound, 2 wrong usage.\n";

// Printed after CREATE_HELP or APPEND_HELP, because both commands read the same component options.
const char* const COMPONENT_OPTIONS_HELP =
    "  --type TYPE         application, uboot, kernel, rfs, dft, diags, nos, or a type code 0-127\n"
    "  --version A.B.C.D   version of the component, four numbers 0-255\n"
    "  --payload FILE      file whose bytes become the payload\n"
    "  --form 1|2|3        header form (default 3; only form 3 carries header records)\n"
    "  --switch-type HEX   switch type code in bits 0..23 of magic (default 0x6B7261)\n"
    "  --alt-type HEX      add an alternate-type record holding this magic word (form 3 only)\n"
    "  --sign KEY.pem      sign the payload with this RSA private key (PEM, at most 4096 bits):\n"
    "                      PKCS#1 v1.5 over its SHA-256, in a signature record (form 3 only)\n"
    "  --signature FILE    put this signature, made elsewhere over the payload, into a signature\n"
    "                      record (form 3 only); see 'imgtool digest'\n"
    "  --help              show this help\n";

// The per-command help texts go out with fputs, so their text is printed exactly as written.
const char* const CREATE_HELP =
    "Usage: imgtool create OUT --type TYPE --version A.B.C.D --payload FILE [OPTIONS]\n"
    "\n"
    "Writes OUT, replacing any file of that name, as an image of one component.\n"
    "\n";

const char* const APPEND_HELP =
    "Usage: imgtool append OUT --type TYPE --version A.B.C.D --payload FILE [OPTIONS]\n"
    "\n"
    "Adds one component to the end of the existing image OUT. OUT must be sound:\n"
    "complete components with good CRCs, ending where its last component ends.\n"
    "\n";

const char* const INFO_HELP =
    "Usage: imgtool info FILE\n"
    "\n"
    "Prints one line per component of FILE, as space-separated key=value fields in this order:\n"
    "  component  index in the file, from 0\n"
    "  offset     byte offset of the component\n"
    "  form       header form 1, 2 or 3\n"
    "  type       name of the type code in magic (or the code in hex)\n"
    "  magic      magic word as stored; effective: the word the boot search compares\n"
    "             (bit 31 cleared, alternate-type record applied)\n"
    "  version    the id field as A.B.C.D\n"
    "  hdr_len, payload_len, total   lengths in bytes\n"
    "  crc        good, bad, or unchecked when the component is incomplete\n"
    "  records    ok or malformed (form 3), none (forms 1 and 2), unchecked\n"
    "  signature  none, present or damaged; sig_len: its length; sig_records: how many\n"
    "  alt_type   magic word of the first alternate-type record, or none\n"
    "  production_key, development_key   the signature checked as the switch checks it against\n"
    "             the keys built into it: verified, failed, unsigned, damaged (the header cannot\n"
    "             place the signature or the payload), or unchecked (component incomplete)\n"
    "Problems with the file as a whole go to standard error.\n"
    "Exits with 1 when any CRC is bad, a header record is malformed, or the file does not\n"
    "end where its last component ends.\n";

const char* const VERIFY_HELP =
    "Usage: imgtool verify FILE --key PUBLIC.pem\n"
    "\n"
    "Checks every component of FILE as the switch does: its CRC, then its signature record\n"
    "against the RSA public key in PUBLIC.pem (PEM \"PUBLIC KEY\", at most 4096 bits). Prints one\n"
    "line per component:\n"
    "  component=N offset=N type=TYPE crc=good|bad|unchecked signature=VERDICT [status=N]\n"
    "where VERDICT is verified, failed (status: the toolkit's code), unsigned, damaged (the\n"
    "header cannot place the signature or the payload) or unchecked (component incomplete).\n"
    "Exits with 0 only when every component has a good CRC and a verified signature.\n"
    "\n"
    "  --key PUBLIC.pem   the public key\n"
    "  --help             show this help\n";

const char* const DIGEST_HELP =
    "Usage: imgtool digest FILE [--component N]\n"
    "\n"
    "Prints the SHA-256 of the payload of component N of FILE (default 0) in hex: the digest a\n"
    "signature covers. An external signer signs it (RSA PKCS#1 v1.5 with SHA-256), e.g.\n"
    "  imgtool digest unsigned.img | xxd -r -p > digest.bin\n"
    "  openssl pkeyutl -sign -inkey KEY.pem -pkeyopt digest:sha256 -in digest.bin -out sig.bin\n"
    "and 'imgtool create ... --signature sig.bin' builds the component with the same payload.\n"
    "\n"
    "  --component N   index of the component, from 0\n"
    "  --help          show this help\n";

// This is used as a printf format whose %s receives roles_help(), so any literal percent sign
// added to it must be written as %%.
const char* const CHECK_HELP =
    "Usage: imgtool check FILE --as ROLE [--switch production|development] [--key PEM]... [--json]\n"
    "\n"
    "Says what the switch would do with FILE in ROLE, decided by the switch's own code: per\n"
    "component its type and label, form, version, size against its partition or slot limit, CRC,\n"
    "signature verdict, and the decision (installed, staged, booted, refused, passed over, not\n"
    "reached, or waits for an answer) with its reason. Where the switch would ask, it shows the\n"
    "question and the outcome of each answer; the verdict follows what happens with no operator\n"
    "(a download's operator names a slot). It knows no installed state: where the switch skips a\n"
    "component it already holds, it says \"installed unless the switch already holds VERSION\".\n"
    "Beyond the switch's own decisions it checks that what is installed can start: an\n"
    "application's payload must be a gzip'd tar holding an executable home/bin/mp.elf.strip (a\n"
    "gzip'd single executable is a debugger image), a diagnostics image's an executable\n"
    "mpdiag.elf.strip; and it warns of a boot loader whose payload does not carry its header\n"
    "fields at offset 240.\n"
    "\n"
    "Roles:\n"
    "%s"
    "\n"
    "  --as ROLE           the role, from the list above\n"
    "  --switch KIND       production (default): only the production key; development: a\n"
    "                      developer's switch (unsigned or development-signed root filesystem),\n"
    "                      which also accepts the development key. Low security mode is shown\n"
    "                      where it would change the verdict.\n"
    "  --key PEM           judge signatures against this public key instead of the built-in ones:\n"
    "                      the first --key is the production key, a second the development key\n"
    "                      (with one, there is no development key)\n"
    "  --json              the report as JSON\n"
    "  --help              show this help\n"
    "Exit status: 0 the switch takes all of it and could start what it installs; 1 it would refuse\n"
    "or skip some of it, or could not start it; 2 wrong usage.\n";

const char* const STICK_HELP =
    "Usage: imgtool stick DIR [--boot FILE] [--replace1 FILE] [--replace2 FILE] [--os FILE]\n"
    "                         [--switch production|development] [--key PEM]...\n"
    "\n"
    "Checks each file in its role, as 'imgtool check' does (boot, replace1, replace2, os), and\n"
    "only when all pass writes them under the names the switch looks for (TXB5040_Boot.img,\n"
    "TXB5040_replace1_OS.img, TXB5040_replace2_OS.img, TXB5040_OS.img) into DIR, created if\n"
    "missing, with MANIFEST.json beside them: per file its name, role, size and MD5 (the digest\n"
    "the switch's rejected-image list uses), and per component its type, version, size and the\n"
    "SHA-256 fingerprint of its signer's public key (DER SubjectPublicKeyInfo). When any file\n"
    "fails, or DIR holds another of those names, nothing is written.\n"
    "\n"
    "  --switch, --key     as for 'imgtool check'\n"
    "  --help              show this help\n"
    "Exit status: 0 written, 1 a file fails or cannot be read or written, 2 wrong usage.\n";

// Holds what parse_args collects from one command's arguments.
struct Args {
    // Holds arguments that do not start with '-', a lone "-", and everything after "--", in the
    // order given.
    std::vector<std::string> positional;
    // Maps each single-use option, by its full name such as "--type", to its value.
    std::map<std::string, std::string> options;
    std::map<std::string, std::vector<std::string>> lists;  // options that may be given again
    // Holds each flag as written, once per time it appears.
    std::vector<std::string> flags;
    // Set by --help or -h wherever it appears.
    bool help = false;
};

// Returns EXIT_USAGE, so a caller can return its result directly. The message names the command
// and points at that command's help.
int usage_error(const char* command, const std::string& message)
{
    std::fprintf(stderr, "imgtool %s: %s\nTry 'imgtool %s --help'.\n", command, message.c_str(), command);
    return EXIT_USAGE;
}

// Returns EXIT_BAD. run_info and run_verify also call it for messages alone and drop the status.
int file_error(const std::string& path, const std::string& message)
{
    std::fprintf(stderr, "imgtool: %s: %s\n", path.c_str(), message.c_str());
    return EXIT_BAD;
}

// --name VALUE and --name=VALUE for the options in `valued` (and in `repeated`, which may be
// given again), --name for those in `flags`; anything after "--" is positional.
bool parse_args(const std::vector<std::string>& argv, const std::vector<std::string>& valued, Args& args,
                std::string& error, const std::vector<std::string>& repeated = {},
                const std::vector<std::string>& flags = {})
{
    // Once "--" is seen, every later argument is positional, even one starting with '-'.
    bool options_done = false;
    for (size_t i = 0; i < argv.size(); ++i) {
        const std::string& arg = argv[i];
        // A lone "-" and any text without a leading dash are positional.
        if (options_done || arg.size() < 2 || arg[0] != '-') {
            args.positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        // Help is recorded and parsing goes on, so an unknown option later on still fails the
        // whole command line.
        if (arg == "--help" || arg == "-h") {
            args.help = true;
            continue;
        }
        // The name stops at '=', so "--type=kernel" gives "--type".
        const size_t eq = arg.find('=');
        const std::string name = arg.substr(0, eq);
        bool flag = false;
        // Flags match the whole argument. So "--json=1" is not the flag, and it is rejected as an
        // unknown option unless "--json" is also valued.
        for (const std::string& f : flags)
            flag = flag || f == arg;
        if (flag) {
            args.flags.push_back(arg);
            continue;
        }
        bool known = false;
        bool again = false;
        for (const std::string& v : valued)
            known = known || v == name;
        for (const std::string& v : repeated)
            again = again || v == name;
        // A repeatable option is also a valued one.
        known = known || again;
        if (!known) {
            error = "unknown option '" + name + "'";
            return false;
        }
        std::string value;
        if (eq != std::string::npos) {
            value = arg.substr(eq + 1);
        } else if (i + 1 < argv.size()) {
            // The next argument is taken as the value even when it starts with '-', so "--type
            // --version" sets the type to "--version".
            value = argv[++i];
        } else {
            error = "option '" + name + "' needs a value";
            return false;
        }
        if (again) {
            args.lists[name].push_back(value);
            continue;
        }
        // emplace fails on an existing key, which catches a single-use option given twice in
        // either spelling.
        if (!args.options.emplace(name, value).second) {
            error = "option '" + name + "' given twice";
            return false;
        }
    }
    return true;
}

// Replaces data with the whole file. An empty file succeeds with empty data.
bool read_file(const std::string& path, std::vector<uint8_t>& data, std::string& error)
{
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        error = std::strerror(errno);
        return false;
    }
    data.clear();
    uint8_t chunk[65536];
    size_t got;
    // Reads 64 KiB at a time until fread returns 0, at end of file or on an error. ferror below
    // tells the two apart.
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0)
        data.insert(data.end(), chunk, chunk + got);
    const bool failed = std::ferror(file) != 0;
    // errno is saved before fclose, which may change it.
    const int saved = errno;
    std::fclose(file);
    if (failed) {
        error = std::strerror(saved);
        return false;
    }
    return true;
}

// An image file walked a component at a time (see inspect_image_file).
bool read_image(const std::string& path, bool digest_every, ImageReport& report, std::string& error)
{
    // The stream is closed after the walk whether it succeeds or not.
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        error = std::strerror(errno);
        return false;
    }
    const bool read = inspect_image_file(file, digest_every, report, error);
    std::fclose(file);
    return read;
}

bool write_all(FILE* file, const std::vector<uint8_t>& data)
{
    // Returns true only when every byte was accepted. Buffered bytes can still fail at fclose,
    // which the callers check.
    return std::fwrite(data.data(), 1, data.size(), file) == data.size();
}

// These are the valued options of both create and append. None of them is repeatable, so each may
// be given once.
const std::vector<std::string> COMPONENT_OPTIONS = {"--type",     "--version",  "--payload",  "--form",
                                                    "--switch-type", "--alt-type", "--sign", "--signature"};

// The signature a component gets from --sign or --signature, if any. Returns an exit status
// other than EXIT_OK on failure, having said why.
int signature_from_args(const char* command, const Args& args, ComponentSpec& spec, const std::vector<uint8_t>& payload,
                        std::string& public_pem)
{
    const auto sign = args.options.find("--sign");
    const auto given = args.options.find("--signature");
    // With neither option the spec stays unsigned and the function succeeds.
    if (sign == args.options.end() && given == args.options.end())
        return EXIT_OK;
    if (sign != args.options.end() && given != args.options.end())
        return usage_error(command, "--sign and --signature exclude each other");
    // The form is checked before any key or file is read, so nothing is signed for a header that
    // cannot carry a signature.
    if (spec.form != HEADER_FORM_3)
        return usage_error(command, std::string(sign != args.options.end() ? "--sign" : "--signature")
                                        + " needs --form 3: only form-3 headers carry a signature record");
    std::vector<uint8_t> signature;
    std::string error;
    if (sign != args.options.end()) {
        // sign_payload also hands back the public half in public_pem. component_from_args later
        // uses it to re-verify the built component.
        if (!sign_payload(sign->second, payload, signature, public_pem, error))
            return file_error(sign->second, error);
    } else {
        // A signature made elsewhere is only checked for being empty or too long here. public_pem
        // stays empty, so the re-verification in component_from_args is skipped.
        if (!read_file(given->second, signature, error))
            return file_error(given->second, "cannot read signature: " + error);
        if (signature.empty())
            return file_error(given->second, "signature file is empty");
        if (signature.size() > MAX_SIGNATURE_LEN)
            return file_error(given->second, "signature of " + std::to_string(signature.size())
                                                 + " bytes; an RSA signature the switch can check is at most "
                                                 + std::to_string(MAX_SIGNATURE_LEN) + " bytes (4096 bits)");
    }
    spec.signature = signature;
    return EXIT_OK;
}

// Reads the component options and the payload, and builds the component's bytes. Returns an
// exit status other than EXIT_OK on failure, having said why.
int component_from_args(const char* command, const Args& args, std::vector<uint8_t>& component)
{
    // These three options are required before any parsing or file reading.
    for (const char* required : {"--type", "--version", "--payload"}) {
        if (args.options.count(required) == 0)
            return usage_error(command, std::string("missing ") + required);
    }
    ComponentSpec spec;
    std::string error;
    // The first parse that fails leaves its message in error, and that message is reported.
    if (!parse_type(args.options.at("--type"), spec.type_code, error)
        || !parse_version(args.options.at("--version"), spec.version, error))
        return usage_error(command, error);
    // The form is parsed before --alt-type is handled, because that check and the signature checks
    // read spec.form.
    if (auto it = args.options.find("--form"); it != args.options.end() && !parse_form(it->second, spec.form, error))
        return usage_error(command, error);
    // The switch type is limited to SWITCH_TYPE_MASK, since it has to fit in its bits of magic.
    if (auto it = args.options.find("--switch-type");
        it != args.options.end() && !parse_hex(it->second, SWITCH_TYPE_MASK, spec.switch_type, error))
        return usage_error(command, "--switch-type: " + error);
    if (auto it = args.options.find("--alt-type"); it != args.options.end()) {
        uint32_t alt = 0;
        if (!parse_hex(it->second, 0xFFFFFFFF, alt, error))
            return usage_error(command, "--alt-type: " + error);
        if (spec.form != HEADER_FORM_3)
            return usage_error(command, "--alt-type needs --form 3: only form-3 headers carry records");
        spec.alt_type = alt;
    }
    spec.payload_path = args.options.at("--payload");

    std::vector<uint8_t> payload;
    // The payload is read before any signing, because the signature covers the payload.
    if (!read_file(spec.payload_path, payload, error))
        return file_error(spec.payload_path, "cannot read payload: " + error);
    std::string public_pem;
    if (const int status = signature_from_args(command, args, spec, payload, public_pem); status != EXIT_OK)
        return status;
    // component_records runs after signature_from_args has set spec.signature, so the signature
    // record is included. Building the records earlier would leave it out.
    if (!build_component(spec, payload, component_records(spec), component, error))
        return file_error(spec.payload_path, error);

    // What was signed must verify on the switch: checked with the switch's own code.
    if (!public_pem.empty()) {
        // The built bytes are decoded as an image. Anything other than exactly one component keeps
        // the default unchecked verdict and fails. options.at("--sign") is present here because
        // only --sign fills public_pem.
        const ImageReport report = inspect_image(component);
        const SignatureCheck check = report.components.size() == 1
            ? check_signature(report.components[0], public_pem.data(), static_cast<uint32_t>(public_pem.size()))
            : SignatureCheck{};
        if (check.verdict != SignatureVerdict::verified)
            return file_error(args.options.at("--sign"), "internal error: the signature made with this key does not "
                                                         "verify with the switch's code (status "
                                                         + std::to_string(check.status) + ")");
    }
    return EXIT_OK;
}

// Builds the whole component before opening OUT, so a bad option or payload leaves an existing OUT
// untouched.
int run_create(const std::vector<std::string>& argv)
{
    Args args;
    std::string error;
    if (!parse_args(argv, COMPONENT_OPTIONS, args, error))
        return usage_error("create", error);
    // Help is checked after parsing, so a wrong option is reported even alongside --help.
    if (args.help) {
        std::fputs(CREATE_HELP, stdout);
        std::fputs(COMPONENT_OPTIONS_HELP, stdout);
        return EXIT_OK;
    }
    if (args.positional.size() != 1)
        return usage_error("create", "expected exactly one output file");
    const std::string& out = args.positional[0];

    std::vector<uint8_t> component;
    if (const int status = component_from_args("create", args, component); status != EXIT_OK)
        return status;

    // "wb" truncates OUT at this point, so a failure from here on removes the file rather than
    // leaving its old contents.
    FILE* file = std::fopen(out.c_str(), "wb");
    if (file == nullptr)
        return file_error(out, std::string("cannot create: ") + std::strerror(errno));
    const bool written = write_all(file, component);
    // errno is saved right after the write. If the write succeeded but fclose failed, fclose's
    // errno is reported instead.
    const int saved = errno;
    if (std::fclose(file) != 0 || !written) {
        std::remove(out.c_str());
        return file_error(out, std::string("write failed: ") + std::strerror(written ? errno : saved));
    }
    return EXIT_OK;
}

// Refuses to extend an image that does not walk cleanly with good CRCs. It then adds the new
// component at the end and restores the old length if the write fails.
int run_append(const std::vector<std::string>& argv)
{
    Args args;
    std::string error;
    if (!parse_args(argv, COMPONENT_OPTIONS, args, error))
        return usage_error("append", error);
    if (args.help) {
        std::fputs(APPEND_HELP, stdout);
        std::fputs(COMPONENT_OPTIONS_HELP, stdout);
        return EXIT_OK;
    }
    if (args.positional.size() != 1)
        return usage_error("append", "expected exactly one image file");
    const std::string& out = args.positional[0];

    std::vector<uint8_t> existing;
    // The whole image is read into memory, and its size is also the length to restore after a
    // failed write.
    if (!read_file(out, existing, error))
        return file_error(out, "cannot read image: " + error);
    const ImageReport report = inspect_image(existing);
    // An empty file stops here too, since its report's problem is "file is empty".
    if (!report.problem.empty())
        return file_error(out, report.problem + "; not appending");
    for (size_t i = 0; i < report.components.size(); ++i) {
        const ComponentReport& c = report.components[i];
        // Requiring Check::good also rules out incomplete components, whose CRC stays unchecked.
        if (c.crc != Check::good)
            return file_error(out, "component " + std::to_string(i) + " at offset " + std::to_string(c.offset)
                                       + " has a bad CRC; not appending");
    }

    std::vector<uint8_t> component;
    // The component is built only after the image has passed, so a bad image never costs a
    // signing.
    if (const int status = component_from_args("append", args, component); status != EXIT_OK)
        return status;

    // Append mode puts every write at the end of the file, whatever the stream position.
    FILE* file = std::fopen(out.c_str(), "ab");
    if (file == nullptr)
        return file_error(out, std::string("cannot open for appending: ") + std::strerror(errno));
    const bool written = write_all(file, component);
    const int saved = errno;
    if (std::fclose(file) != 0 || !written) {
        // Leave the image as it was rather than with half a component at its end.
        const int write_errno = written ? errno : saved;
        // Truncates back to the length read earlier. If even that fails, the message warns that
        // the file may be left mid-component.
        if (truncate(out.c_str(), static_cast<off_t>(existing.size())) != 0)
            return file_error(out, std::string("write failed: ") + std::strerror(write_errno)
                                       + "; the file may now end inside a component");
        return file_error(out, std::string("write failed: ") + std::strerror(write_errno));
    }
    return EXIT_OK;
}

// Prints every component line on standard output, then each problem on standard error, and takes
// the exit status from image_sound.
int run_info(const std::vector<std::string>& argv)
{
    Args args;
    std::string error;
    if (!parse_args(argv, {}, args, error))
        return usage_error("info", error);
    if (args.help) {
        std::fputs(INFO_HELP, stdout);
        return EXIT_OK;
    }
    if (args.positional.size() != 1)
        return usage_error("info", "expected exactly one image file");
    const std::string& path = args.positional[0];

    ImageReport report;
    if (!read_image(path, false, report, error))
        return file_error(path, "cannot read image: " + error);
    for (size_t i = 0; i < report.components.size(); ++i)
        std::printf("%s\n", component_line(i, report.components[i]).c_str());
    // Flushing first makes all component lines appear before the error messages when both streams
    // share a terminal.
    std::fflush(stdout);

    for (size_t i = 0; i < report.components.size(); ++i) {
        const ComponentReport& c = report.components[i];
        const std::string where = "component " + std::to_string(i) + " at offset " + std::to_string(c.offset);
        if (c.crc == Check::bad)
            file_error(path, where + ": CRC mismatch");
        if (c.records == Check::bad)
            file_error(path, where + ": malformed header record");
        if (c.signature == SIGNATURE_DAMAGED)
            file_error(path, where + ": signature record states more bytes than it holds");
    }
    if (!report.problem.empty())
        file_error(path, report.problem);
    return image_sound(report) ? EXIT_OK : EXIT_BAD;
}

// Largest key file taken: a 4096-bit public key in PEM is about 800 bytes.
constexpr size_t MAX_KEY_FILE = 16384;

// Checks the key with the switch's toolkit before reading the image. It prints one line per
// component, then the problems, and exits 0 only when every component has a good CRC and a
// verified signature.
int run_verify(const std::vector<std::string>& argv)
{
    Args args;
    std::string error;
    if (!parse_args(argv, {"--key"}, args, error))
        return usage_error("verify", error);
    if (args.help) {
        std::fputs(VERIFY_HELP, stdout);
        return EXIT_OK;
    }
    if (args.positional.size() != 1)
        return usage_error("verify", "expected exactly one image file");
    if (args.options.count("--key") == 0)
        return usage_error("verify", "missing --key");
    const std::string& path = args.positional[0];
    const std::string& key_path = args.options.at("--key");

    std::vector<uint8_t> key;
    if (!read_file(key_path, key, error))
        return file_error(key_path, "cannot read public key: " + error);
    // The size limit stops the tool from handing an arbitrarily large file to the toolkit as a
    // key.
    if (key.size() > MAX_KEY_FILE)
        return file_error(key_path, "too large for a public key (" + std::to_string(key.size()) + " bytes)");
    const char* key_text = reinterpret_cast<const char*>(key.data());
    const auto key_len = static_cast<uint32_t>(key.size());
    // With a null output the toolkit only parses the key, which shows whether the switch's own
    // code accepts it. The too-long status is singled out so the message can name the 4096-bit
    // limit.
    const int32_t key_status = CA_MGMT_convertPublicKey(key_text, key_len, nullptr);
    if (key_status == TK_ERR_MODULUS_TOO_LONG)
        return file_error(key_path, "RSA key longer than 4096 bits; the switch cannot verify against it");
    if (key_status != 0)
        return file_error(key_path, "not an RSA public key in PEM \"PUBLIC KEY\" (SubjectPublicKeyInfo) form (status "
                                        + std::to_string(key_status)
                                        + "); for a private key give its public half: openssl pkey -pubout");

    ImageReport report;
    if (!read_image(path, false, report, error))
        return file_error(path, "cannot read image: " + error);
    // This starts false for an image with a file-level problem or with no components, so an empty
    // file can never pass.
    bool all_good = report.problem.empty() && !report.components.empty();
    std::vector<std::string> problems;
    for (size_t i = 0; i < report.components.size(); ++i) {
        const ComponentReport& c = report.components[i];
        const SignatureCheck check = check_signature(c, key_text, key_len);
        std::string line = "component=" + std::to_string(i) + " offset=" + std::to_string(c.offset)
            + " type=" + type_name(image_type_code(c.layout.common.magic)) + " crc="
            + (c.crc == Check::good ? "good" : c.crc == Check::bad ? "bad" : "unchecked")
            + " signature=" + verdict_text(check.verdict);
        // The toolkit's status is printed only for a failed check, which is the only verdict that
        // sets it.
        if (check.verdict == SignatureVerdict::failed)
            line += " status=" + std::to_string(check.status);
        std::printf("%s\n", line.c_str());

        const std::string where = "component " + std::to_string(i) + " at offset " + std::to_string(c.offset);
        if (c.crc == Check::bad)
            problems.push_back(where + ": CRC mismatch");
        switch (check.verdict) {
        case SignatureVerdict::verified:
            break;
        case SignatureVerdict::failed:
            problems.push_back(where + ": signature does not verify against " + key_path);
            break;
        case SignatureVerdict::unsigned_component:
            problems.push_back(where + ": not signed");
            break;
        case SignatureVerdict::damaged:
            problems.push_back(where + ": its header cannot place the signature or the payload");
            break;
        case SignatureVerdict::unchecked:
            problems.push_back(where + ": incomplete, not checked");
            break;
        }
        // A component counts only with a good CRC and a verified signature, so unsigned, damaged
        // and unchecked components all fail the image.
        all_good = all_good && c.crc == Check::good && check.verdict == SignatureVerdict::verified;
    }
    // stdout is flushed so the component lines come before the problems on standard error.
    std::fflush(stdout);
    for (const std::string& problem : problems)
        file_error(path, problem);
    if (!report.problem.empty())
        file_error(path, report.problem);
    return all_good ? EXIT_OK : EXIT_BAD;
}

// Walks with digest_every set, so the chosen component has a digest even when it is unsigned.
int run_digest(const std::vector<std::string>& argv)
{
    Args args;
    std::string error;
    if (!parse_args(argv, {"--component"}, args, error))
        return usage_error("digest", error);
    if (args.help) {
        std::fputs(DIGEST_HELP, stdout);
        return EXIT_OK;
    }
    if (args.positional.size() != 1)
        return usage_error("digest", "expected exactly one image file");
    const std::string& path = args.positional[0];
    uint64_t index = 0;
    if (auto it = args.options.find("--component"); it != args.options.end()) {
        const std::string& text = it->second;
        // At most nine digits are allowed, so the index stays below 1000000000 without overflow.
        // Any non-digit makes digits false and the text is rejected, while "12" gives 12.
        bool digits = !text.empty() && text.size() <= 9;
        for (char c : text) {
            digits = digits && c >= '0' && c <= '9';
            index = index * 10 + static_cast<uint64_t>(c - '0');
        }
        if (!digits)
            return usage_error("digest", "bad component index '" + text + "': expected a number from 0");
    }

    ImageReport report;
    if (!read_image(path, true, report, error))
        return file_error(path, "cannot read image: " + error);
    // The index is checked against every component found, including a final incomplete one.
    if (index >= report.components.size())
        return file_error(path, "no component " + std::to_string(index) + ": the file holds "
                                    + std::to_string(report.components.size()) + " component(s)");
    const ComponentReport& c = report.components[index];
    const std::string where = "component " + std::to_string(index) + " at offset " + std::to_string(c.offset);
    // An incomplete component can only be the last one walked, and report.problem says why it is
    // incomplete.
    if (!c.complete)
        return file_error(path, where + " is incomplete: " + report.problem);
    // A bad CRC means the digest would not match what was built, so no digest is printed.
    if (c.crc != Check::good)
        return file_error(path, where + " has a bad CRC: its payload is not what was built");
    std::printf("%s\n", payload_digest_hex(c).c_str());
    return EXIT_OK;
}

// The keys signatures are judged against, and the kind of switch. Returns an exit status other
// than EXIT_OK on failure, having said why.
int judging_settings(const char* command, const Args& args, CheckSettings& settings)
{
    // Applies --switch, installs the built-in keys with their fingerprints as defaults, then lets
    // --key files replace them in order.
    if (auto it = args.options.find("--switch"); it != args.options.end()) {
        if (it->second != "production" && it->second != "development")
            return usage_error(command, "--switch: expected production or development, not '" + it->second + "'");
        // Any value other than these two words is refused above. "development" sets
        // developer_switch, and "production" leaves it false.
        settings.developer_switch = it->second == "development";
    }
    const std::string production(BUILTIN_PRODUCTION_KEY, BUILTIN_KEY_TEXT_LEN);
    const std::string development(BUILTIN_DEVELOPMENT_KEY, BUILTIN_KEY_TEXT_LEN);
    settings.production = {"production", production, public_key_fingerprint(production)};
    settings.development = {"development", development, public_key_fingerprint(development)};
    const auto keys = args.lists.find("--key");
    if (keys == args.lists.end())
        return EXIT_OK;
    // A third --key is refused because only the production and development slots exist.
    if (keys->second.size() > 2)
        return usage_error(command, "at most two --key: the production key, then the development key");
    // has_development is false with one --key and true with two. The built-in development key
    // stays in settings.development either way.
    settings.has_development = keys->second.size() == 2;
    for (size_t i = 0; i < keys->second.size(); ++i) {
        const std::string& path = keys->second[i];
        std::vector<uint8_t> key;
        std::string error;
        if (!read_file(path, key, error))
            return file_error(path, "cannot read public key: " + error);
        if (key.size() > MAX_KEY_FILE)
            return file_error(path, "too large for a public key (" + std::to_string(key.size()) + " bytes)");
        const std::string text(key.begin(), key.end());
        // The toolkit must parse the key the way the switch would. The fingerprint comes
        // separately from OpenSSL.
        if (CA_MGMT_convertPublicKey(text.data(), static_cast<uint32_t>(text.size()), nullptr) != 0)
            return file_error(path, "not an RSA public key in PEM \"PUBLIC KEY\" form");
        TrustedKey& trusted = i == 0 ? settings.production : settings.development;
        // The file path takes the place of "production" or "development" as the key's label.
        trusted = {path, text, public_key_fingerprint(text)};
    }
    return EXIT_OK;
}

std::string roles_help()
{
    std::string text;
    for (const CheckRole& role : check_roles()) {
        std::string line = std::string("  ") + role.name;
        // Pads "  name" to 12 columns with spaces so the descriptions line up. A longer name would
        // be cut at 12.
        line.resize(12, ' ');
        // The role's stick file name follows in parentheses when the role has one.
        text += line + role.what + (role.stick_name != nullptr ? std::string(" (") + role.stick_name + ")" : "") + "\n";
    }
    return text;
}

int run_check(const std::vector<std::string>& argv)
{
    Args args;
    std::string error;
    // --as and --switch are single-use, --key may repeat, and --json is the only flag.
    if (!parse_args(argv, {"--as", "--switch"}, args, error, {"--key"}, {"--json"}))
        return usage_error("check", error);
    if (args.help) {
        std::printf(CHECK_HELP, roles_help().c_str());
        return EXIT_OK;
    }
    if (args.positional.size() != 1)
        return usage_error("check", "expected exactly one image file");
    const auto as = args.options.find("--as");
    if (as == args.options.end())
        return usage_error("check", "missing --as ROLE");
    CheckSettings settings;
    // find_check_role gives null for an unknown name, which is reported as a usage error.
    settings.role = find_check_role(as->second);
    if (settings.role == nullptr)
        return usage_error("check", "unknown role '" + as->second + "'");
    if (const int status = judging_settings("check", args, settings); status != EXIT_OK)
        return status;
    const std::string& path = args.positional[0];
    std::vector<uint8_t> image;
    if (!read_file(path, image, error))
        return file_error(path, "cannot read image: " + error);
    const CheckReport report = check_image(path, image, settings);
    // --json is the only flag parse_args can record here, so any recorded flag means JSON output.
    const bool json = !args.flags.empty();
    std::fputs(json ? check_json(report).c_str() : check_text(report).c_str(), stdout);
    // The exit status comes from the report, in line with the status rules in CHECK_HELP.
    return check_exit_status(report);
}

int run_stick(const std::vector<std::string>& argv)
{
    Args args;
    std::string error;
    // The order of this list is the order in which files are collected and handed to make_stick,
    // whatever their order on the command line.
    const std::vector<std::string> roles = {"--boot", "--replace2", "--replace1", "--os"};
    std::vector<std::string> valued = roles;
    valued.push_back("--switch");
    if (!parse_args(argv, valued, args, error, {"--key"}))
        return usage_error("stick", error);
    if (args.help) {
        std::fputs(STICK_HELP, stdout);
        return EXIT_OK;
    }
    if (args.positional.size() != 1)
        return usage_error("stick", "expected exactly one directory");
    // In the order the switch takes them at power-up.
    std::vector<StickFile> files;
    for (const std::string& option : roles) {
        if (auto it = args.options.find(option); it != args.options.end())
            files.push_back({find_check_role(option.substr(2)), it->second});
    }
    // At least one role file is needed; --switch and --key alone are a usage error.
    if (files.empty())
        return usage_error("stick", "no image given: use --boot, --replace1, --replace2 or --os");
    CheckSettings settings;
    if (const int status = judging_settings("stick", args, settings); status != EXIT_OK)
        return status;
    // make_stick's result becomes the exit status as it stands.
    return make_stick(args.positional[0], files, settings);
}

// A command is matched by its exact name and run with the arguments that follow it.
struct Command {
    const char* name;
    int (*run)(const std::vector<std::string>& argv);
};

// Adding a command takes an entry here plus its line in MAIN_HELP. The help lookup in main also
// uses this table.
const Command COMMANDS[] = {
    {"create", run_create},
    {"append", run_append},
    {"info", run_info},
    {"verify", run_verify},
    {"digest", run_digest},
    {"check", run_check},
    {"stick", run_stick},
};

}  // namespace

int main(int argc, char** argv)
{
    // Base64, and so every PEM key, needs the toolkit's tables.
    TOOLKIT_init();
    // With no command, the main help goes to standard error with the usage status.
    if (argc < 2) {
        std::fputs(MAIN_HELP, stderr);
        return EXIT_USAGE;
    }
    const std::string name = argv[1];
    // "help COMMAND", "--help COMMAND" and "-h COMMAND" run that command with only --help. An
    // unknown COMMAND falls back to the main help with status 0.
    if (name == "--help" || name == "-h" || name == "help") {
        if (argc > 2) {
            for (const Command& command : COMMANDS) {
                if (argv[2] == std::string(command.name))
                    return command.run({"--help"});
            }
        }
        std::fputs(MAIN_HELP, stdout);
        return EXIT_OK;
    }
    for (const Command& command : COMMANDS) {
        if (name == command.name)
            return command.run(std::vector<std::string>(argv + 2, argv + argc));
    }
    // An unknown command goes to standard error with the usage status.
    std::fprintf(stderr, "imgtool: unknown command '%s'\nTry 'imgtool --help'.\n", name.c_str());
    return EXIT_USAGE;
}
