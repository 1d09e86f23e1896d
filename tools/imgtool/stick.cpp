/*
 * Builds a USB stick directory from the given images. It reads each image, checks it in its role
 * and prints the report. It writes the images and a JSON manifest only when every check passes and
 * no other stick name is already in the directory. The contents, files and reports vectors share
 * indexes, so the reports drive both the pass decision and the manifest's component lists. Writing
 * has two phases: every file goes to a ".part" sibling first, and then each is renamed to its
 * final name.
 */
#include "stick.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "keys.h"

namespace {

// An open failure gives errno's text, and a stream error during the read gives "read failed". An
// empty file yields empty data and true.
bool read_whole(const std::string& path, std::vector<uint8_t>& data, std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = std::strerror(errno);
        return false;
    }
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) {
        error = "read failed";
        return false;
    }
    return true;
}

// Wraps text in double quotes and puts a backslash before each quote or backslash, so a"b becomes
// "a\"b".
std::string quoted(const std::string& text)
{
    std::string out = "\"";
    for (const char ch : text) {
        if (ch == '"' || ch == '\\')
            out += '\\';
        out += ch;
    }
    return out + "\"";
}

// Each file's entry holds its stick name, role, byte count, MD5 and one line per checked
// component. An empty signer fingerprint is written as JSON null rather than an empty string.
std::string manifest(const std::vector<StickFile>& files, const std::vector<std::vector<uint8_t>>& contents,
                     const std::vector<CheckReport>& reports)
{
    std::string out = "{\n  \"files\": [";
    for (size_t i = 0; i < files.size(); ++i) {
        // The comma goes before every entry except the first, so the list never ends with a
        // trailing comma.
        out += std::string(i ? "," : "") + "\n    {\"name\": " + quoted(files[i].role->stick_name)
            + ", \"role\": " + quoted(files[i].role->name) + ", \"size\": " + std::to_string(contents[i].size())
            + ", \"md5\": " + quoted(md5_hex(contents[i])) + ",\n     \"components\": [";
        const std::vector<ComponentCheck>& components = reports[i].components;
        for (size_t k = 0; k < components.size(); ++k) {
            const ComponentCheck& c = components[k];
            out += std::string(k ? "," : "") + "\n       {\"type\": " + quoted(c.type) + ", \"version\": "
                + quoted(c.version) + ", \"size\": " + std::to_string(c.total) + ", \"signer_fingerprint\": "
                + (c.signer_fingerprint.empty() ? "null" : quoted(c.signer_fingerprint)) + "}";
        }
        out += "]}";
    }
    return out + "\n  ]\n}\n";
}

bool write_file(const std::filesystem::path& path, const std::string& bytes, std::string& error)
{
    // The trunc flag replaces any leftover file of the same name instead of appending to it.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    // The stream is tested after close, so a failure while flushing on close also counts as a
    // failed write.
    if (!out) {
        error = std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace

// An unreadable image returns 1 at once, but a failing check does not stop the loop, so every
// readable report is printed before the decision.
int make_stick(const std::string& dir, const std::vector<StickFile>& files, CheckSettings settings)
{
    std::vector<std::vector<uint8_t>> contents(files.size());
    std::vector<CheckReport> reports;
    bool all_pass = true;
    // replace1 is worked out before the main loop because a replace2 entry may come ahead of
    // replace1 in files.
    bool replace1 = false;
    for (const StickFile& f : files)
        replace1 = replace1 || std::strcmp(f.role->name, "replace1") == 0;
    for (size_t i = 0; i < files.size(); ++i) {
        std::string error;
        if (!read_whole(files[i].path, contents[i], error)) {
            std::fprintf(stderr, "imgtool: %s: cannot read image: %s\n", files[i].path.c_str(), error.c_str());
            return 1;
        }
        settings.role = files[i].role;
        // The switch installs slot 2's replacement first, so slot 1's takes the boot slot.
        settings.boot_slot_taken_over = std::strcmp(files[i].role->name, "replace2") == 0 && replace1;
        reports.push_back(check_image(files[i].path, contents[i], settings));
        std::printf("%s%s", i ? "\n" : "", check_text(reports.back()).c_str());
        all_pass = all_pass && reports.back().taken;
    }
    // The rejected-image list knows files by their MD5 alone.
    for (size_t i = 0; i < files.size(); ++i) {
        // k starts past i, so each pair is compared once; three identical files give three notes.
        for (size_t k = i + 1; k < files.size(); ++k) {
            if (contents[i] == contents[k])
                std::printf("\nnote: %s and %s have the same contents: the switch's rejected-image list, keyed by "
                            "MD5, takes them for one file, so once it has offered one of them it asks before using "
                            "the other\n",
                            files[i].role->stick_name, files[k].role->stick_name);
        }
    }
    std::fflush(stdout);

    const std::filesystem::path target(dir);
    std::error_code ec;
    // A stick name already there that is not part of this stick would be acted on as well.
    for (const CheckRole& role : check_roles()) {
        // Roles without a stick name never get a file written, so they cannot clash with one.
        if (role.stick_name == nullptr)
            continue;
        bool given = false;
        for (const StickFile& f : files)
            given = given || f.role == &role;
        // When exists fails it sets ec and returns false, so a name it cannot inspect counts as
        // absent.
        if (!given && std::filesystem::exists(target / role.stick_name, ec)) {
            std::fprintf(stderr, "imgtool: %s: already holds %s, which the switch would act on too; remove it first\n",
                         dir.c_str(), role.stick_name);
            all_pass = false;
        }
    }
    if (!all_pass) {
        std::fprintf(stderr, "imgtool: stick: nothing written to %s\n", dir.c_str());
        return 1;
    }

    // An existing directory is not an error here.
    std::filesystem::create_directories(target, ec);
    if (ec) {
        std::fprintf(stderr, "imgtool: %s: cannot create: %s\n", dir.c_str(), ec.message().c_str());
        return 1;
    }
    // Each file beside its final name first, so a failure leaves none of them half there.
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> moves;
    std::string error;
    bool written = true;
    // The pair is recorded before writing, so the cleanup below also removes the temporary that
    // failed part way.
    for (size_t i = 0; i < files.size() && written; ++i) {
        const std::filesystem::path final_path = target / files[i].role->stick_name;
        std::filesystem::path temporary = final_path;
        temporary += ".part";
        moves.emplace_back(temporary, final_path);
        written = write_file(temporary, std::string(contents[i].begin(), contents[i].end()), error);
    }
    if (written) {
        std::filesystem::path temporary = target / "MANIFEST.json.part";
        moves.emplace_back(temporary, target / "MANIFEST.json");
        written = write_file(temporary, manifest(files, contents, reports), error);
    }
    // The files are not renamed until every write has succeeded, so on failure none of the final
    // names has been touched.
    if (!written) {
        for (const auto& move : moves)
            std::filesystem::remove(move.first, ec);
        std::fprintf(stderr, "imgtool: %s: write failed: %s; nothing written\n", dir.c_str(), error.c_str());
        return 1;
    }
    // The manifest's pair was added last, so MANIFEST.json only takes its name after every image
    // has its final name.
    for (const auto& move : moves) {
        std::filesystem::rename(move.first, move.second, ec);
        if (ec) {
            std::fprintf(stderr, "imgtool: %s: %s\n", move.second.c_str(), ec.message().c_str());
            return 1;
        }
    }
    std::printf("\nwritten to %s:", dir.c_str());
    for (const StickFile& f : files)
        std::printf(" %s", f.role->stick_name);
    std::printf(" MANIFEST.json\n");
    return 0;
}
