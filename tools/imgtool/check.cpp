/*
 * Predicts what the switch does with an image file in one role, using the switch's own decision
 * functions over the file's bytes. walk_file runs the switch's component iterator once, and
 * check_image passes that walk to check_install, check_boot or check_rescue according to the
 * role's kind. Each of these builds one ComponentCheck per walked component, in file order, and
 * adds the questions the switch would ask, warnings and notes to the shared CheckReport. Each one
 * also sets report.taken, which check_image may still clear. check_text and check_json only render
 * a finished report, and check_exit_status turns taken into 0 and anything else into 1.
 */
#include "check.h"

#include <cstdio>
#include <cstring>

#include "archive.h"
#include "component_spec.h"
#include "image/image_format.h"
#include "verdict/boot_decision.h"
#include "verdict/install_decision.h"
#include "verdict/signature_decision.h"

namespace {

// Each role gives its name, its kind, whether installing checks versions, its slot and the file
// name on the stick, if any. Slot 3 marks booting from the stick. Slot 0 on an install role means
// an application component asks for a slot.
const std::vector<CheckRole> ROLES = {
    {"boot", RoleKind::install, 1, 0, "TXB5040_Boot.img",
     "the stick's boot image, installed with the version check on and no slot"},
    {"replace1", RoleKind::install, 1, 1, "TXB5040_replace1_OS.img",
     "the stick's replacement for slot 1, installed with the version check on"},
    {"replace2", RoleKind::install, 1, 2, "TXB5040_replace2_OS.img",
     "the stick's replacement for slot 2, installed with the version check on"},
    {"os", RoleKind::boot, 0, 3, "TXB5040_OS.img", "the stick's OS image, booted as slot 3 without installing"},
    {"slot", RoleKind::boot, 0, 1, nullptr, "an image in a slot file, booted from it"},
    {"download", RoleKind::install, 0, 0, nullptr,
     "a TFTP, XMODEM or USB-menu download, installed with the version check off into the slot the operator names"},
    {"rescue", RoleKind::rescue, 0, 0, nullptr, "the rescue partition's diagnostics or recovery image"},
};

// partition is null for types that go to a slot or to /tmp rather than to a fixed partition.
struct TypeInfo {
    uint32_t type;
    const char* name;
    const char* label;
    const char* partition;
};

constexpr TypeInfo TYPES[] = {
    {ImageType::APPLICATION, "APPLICATION", "application", nullptr},
    {ImageType::UBOOT, "UBOOT", "boot loader", "uboot"},
    {ImageType::KERNEL, "KERNEL", "kernel", "kernel"},
    {ImageType::RFS, "RFS", "root filesystem", "rfs"},
    {ImageType::DFT, "DFT", "device tree", "devicetree"},
    {ImageType::DIAGS, "DIAGS", "diagnostics", "rescue"},
    {ImageType::NOS_APPLICATION, "NOS_APPLICATION", "alternative network OS", nullptr},
};

// Clears the form-2 flag so both header forms of a type match; an unknown type gives null.
const TypeInfo* type_info(uint32_t magic)
{
    for (const TypeInfo& info : TYPES) {
        if (info.type == (magic & ~MAGIC_FORM2_FLAG))
            return &info;
    }
    return nullptr;
}

// Zero-padded uppercase hex: hex(0x1A, 2) gives "0x1A", and a value wider than `digits` is not
// cut.
std::string hex(uint32_t value, int digits)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

// A component as the walker returned it, with the step that says whether it was found whole or cut
// short.
struct Walked {
    FileComponent found;
    ComponentStep step;
};

struct Walk {
    std::vector<Walked> components;
    uint64_t trailing = 0;  // bytes after the last component, too few for a header
};

// The switch's own component walk over the file's bytes.
Walk walk_file(std::span<const uint8_t> image)
{
    // The walk stops after the first malformed component and keeps it, so any cut-short component
    // is the last entry. A stream that cannot be opened, or a file the iterator cannot start on,
    // gives an empty walk. check_image reports an empty walk as holding no component.
    Walk walk;
    FILE* file = fmemopen(const_cast<uint8_t*>(image.data()), image.size(), "rb");
    if (file == nullptr)
        return walk;
    ComponentIterator it;
    if (components_begin(file, it)) {
        for (;;) {
            Walked w;
            w.step = components_next(it, w.found);
            if (w.step != COMPONENT_FOUND && w.step != COMPONENT_MALFORMED) {
                // Set only when the walk reaches the end; after a malformed component trailing
                // stays 0.
                walk.trailing = it.size - it.offset;
                break;
            }
            walk.components.push_back(w);
            if (w.step == COMPONENT_MALFORMED)
                break;
        }
    }
    std::fclose(file);
    return walk;
}

// The baseline every role starts from. Unknown types are named by their type code, and components
// of another switch type say so in their label. A component found whole is sized by its header; a
// cut-short one by the bytes that remain. CRC and signature stay "unchecked" until a role checks
// them.
ComponentCheck describe(size_t index, const Walked& w)
{
    ComponentCheck c;
    const ComponentHeader& layout = w.found.layout;
    c.index = index;
    c.offset = w.found.offset;
    const TypeInfo* info = type_info(layout.common.magic);
    const bool ours = (layout.common.magic & SWITCH_TYPE_MASK) == SWITCH_TYPE_CODE;
    c.type = info != nullptr ? info->name : "type " + hex(image_type_code(layout.common.magic), 2);
    c.label = info != nullptr ? info->label : type_name(image_type_code(layout.common.magic));
    if (!ours)
        c.label += " of switch type " + hex(layout.common.magic & SWITCH_TYPE_MASK, 6);
    c.form = layout.form;
    c.version = version_text(layout.common.id);
    c.size = w.step == COMPONENT_FOUND ? component_total(layout) : w.found.available;
    c.total = c.size;
    c.measured = "component";
    c.crc = w.step == COMPONENT_FOUND ? "unchecked" : "incomplete";
    c.signature = "unchecked";
    return c;
}

std::string cut_short_reason(const Walked& w)
{
    // The bounds are tested against an unlimited size, so a failure here means the header is
    // impossible in itself, not merely longer than the file.
    if (!component_bounds_ok(w.found.layout, UINT64_MAX))
        return "its header's lengths are impossible (form " + std::to_string(w.found.layout.form) + ", hdr_len "
            + std::to_string(w.found.layout.hdr_len) + ", len " + std::to_string(w.found.layout.common.len) + ")";
    return "the file ends inside it: it needs " + std::to_string(component_total(w.found.layout)) + " bytes, "
        + std::to_string(w.found.available) + " remain";
}

struct Judged {
    SignatureLayout layout = IMAGE_UNSIGNED;
    bool production = false;
    bool development = false;
};

// Keys are tried only on a signed layout whose digest can be computed; otherwise both flags stay
// false. The development key is tried only when the settings hold one.
Judged judge(std::span<const uint8_t> component, const CheckSettings& s)
{
    Judged j;
    SignedPayload signed_payload;
    j.layout = locate_image_signature(component, signed_payload);
    if (j.layout != IMAGE_SIGNED)
        return j;
    uint8_t digest[SHA256_DIGEST_SIZE];
    if (signed_payload_digest(signed_payload, digest) != 0)
        return j;
    const auto status = [&](const TrustedKey& key) {
        return signature_status_with_key(digest, signed_payload, key.pem.data(), static_cast<uint32_t>(key.pem.size()));
    };
    j.production = status(s.production) == 0;
    j.development = s.has_development && status(s.development) == 0;
    return j;
}

// Fills the component's signature fields; returns the verdict without an operator and out of
// low security mode, and reports what low security mode would change.
SignatureOutcome check_signature(ComponentCheck& c, std::span<const uint8_t> component, const CheckSettings& s,
                                 CheckReport& report, const std::string& taken_outcome)
{
    // dev comes from the settings; low security mode is tried both ways below.
    const Judged j = judge(component, s);
    const int dev = s.developer_switch ? 1 : 0;
    switch (j.layout) {
    case IMAGE_UNSIGNED:
        c.signature = "unsigned";
        break;
    case IMAGE_SIGNATURE_DAMAGED:
        c.signature = "damaged";
        break;
    case IMAGE_SIGNED:
        c.signature = j.production || j.development ? "verified" : "failed";
        if (j.production) {
            c.signer = s.production.name;
            c.signer_fingerprint = s.production.fingerprint;
        } else if (j.development) {
            c.signer = s.development.name;
            c.signer_fingerprint = s.development.fingerprint;
        }
        break;
    }
    // plain is the verdict outside low security mode, and the caller acts on it. lowsec only
    // drives the note and the question. For example, an unsigned image on a developer's switch is
    // rejected plainly but reaches the operator in low security mode, so a question is added.
    const SignatureOutcome plain = signature_outcome(j.layout, j.production, j.development, dev, 0);
    const SignatureOutcome lowsec = signature_outcome(j.layout, j.production, j.development, dev, 1);
    // A reason is written only when the plain verdict refuses, and it names the layout or key that
    // caused it.
    if (plain != SIGNATURE_ACCEPTED) {
        switch (j.layout) {
        case IMAGE_UNSIGNED:
            c.reason = "it is unsigned";
            break;
        case IMAGE_SIGNATURE_DAMAGED:
            c.reason = "its header cannot place its signature or its payload";
            break;
        case IMAGE_SIGNED:
            c.reason = j.development ? "it is signed with the development key, which a production switch tries only in "
                                       "low security mode"
                                     : "its signature verifies with no key the switch trusts";
            break;
        }
    }
    if (lowsec == SIGNATURE_ACCEPTED && plain != SIGNATURE_ACCEPTED)
        c.notes.push_back("in low security mode the switch tries the development key and accepts it");
    if (lowsec == SIGNATURE_OPERATOR_DECIDES) {
        QuestionCheck q;
        q.prompt = "Install image anyway? y/N? ";
        q.when = "component " + std::to_string(c.index) + " (" + c.label
            + "), on this developer's switch in low security mode only";
        // taken_outcome is what answering y leads to: "installed" from the installer, "booted"
        // from the boot and rescue paths.
        q.answers.push_back({"y", taken_outcome});
        q.answers.push_back({"any other key", "refused; the switch stops at this component"});
        q.without_operator = "the switch waits for a key";
        report.questions.push_back(q);
    }
    return plain;
}

// The payload is what follows the header. An application must unpack to home/bin/mp.elf.strip and
// a diagnostics image to mpdiag.elf.strip; an archive that lacks the path says why through
// archive_has_executable.
void check_start(ComponentCheck& c, std::span<const uint8_t> payload, bool diagnostics)
{
    const PayloadReport payload_report = inspect_payload(payload);
    c.starts_checked = true;
    const std::string path = diagnostics ? "mpdiag.elf.strip" : "home/bin/mp.elf.strip";
    switch (payload_report.kind) {
    case PayloadKind::tar: {
        std::string why;
        c.starts = archive_has_executable(payload_report, path, why);
        c.start = c.starts ? "a gzip'd tar archive holding the executable " + path : why;
        break;
    }
    case PayloadKind::single_executable:
        c.starts = false;
        c.start = std::string("a gzip'd single executable: a debugger image (with gdb=on the switch takes it from the "
                              "slot that is not booted), not ")
            + (diagnostics ? "a diagnostics image" : "an application") + " the switch can start";
        break;
    default:
        c.starts = false;
        c.start = payload_report.problem + ": the launch's tar cannot unpack it, so there is no " + path;
        break;
    }
}

// Recognised by the start text that check_start writes for a single executable, so the two strings
// must keep the same opening.
bool debugger_image(const ComponentCheck& c)
{
    return c.starts_checked && !c.starts && c.start.rfind("a gzip'd single executable", 0) == 0;
}

// Every component after `from` is recorded as not reached, with the reason the switch stopped.
void stop_after(std::vector<ComponentCheck>& components, const Walk& walk, size_t from, const std::string& why)
{
    for (size_t i = from; i < walk.components.size(); ++i) {
        ComponentCheck c = describe(i, walk.components[i]);
        c.decision = Decision::not_reached;
        c.reason = why;
        components.push_back(c);
    }
}

// When the operator names the slot, the text names no number.
std::string slot_text(int slot, bool operator_names)
{
    return operator_names ? "the slot the operator names (1 or 2)" : "slot " + std::to_string(slot);
}

// Walks the components in file order until one makes the switch stop. taken starts true and is
// cleared by any component passed over, refused, waiting or unable to start. failed ends the loop
// once stop has recorded the rest. slot starts at the role's slot and is shared with later
// applications in the file.
void check_install(std::span<const uint8_t> image, const Walk& walk, const CheckSettings& s, CheckReport& r)
{
    const CheckRole& role = *s.role;
    // Only a download has someone at the console to answer the slot question.
    const bool operator_present = std::strcmp(role.name, "download") == 0;
    int slot = role.slot;
    bool operator_slot = false;
    bool installed_any = false;
    bool taken = true;
    bool failed = false;
    for (size_t i = 0; i < walk.components.size() && !failed; ++i) {
        const Walked& w = walk.components[i];
        ComponentCheck c = describe(i, w);
        const ComponentHeader& layout = w.found.layout;
        const InstallType* type = nullptr;
        const InstallStep step = install_step(w.step, layout, type);
        // Records this component and marks all later ones not reached. The continue that follows
        // it then ends the loop, because failed is now set.
        const auto stop = [&](const std::string& why) {
            taken = false;
            failed = true;
            r.components.push_back(c);
            stop_after(r.components, walk, i + 1, why);
        };
        // The walk holds only found and malformed components, so this is a last, cut-short
        // component of no known type. It is passed over, not refused.
        if (step == INSTALL_STEP_END) {
            c.decision = Decision::passed_over;
            c.reason = cut_short_reason(w) + "; a component of no type the switch installs: it takes these bytes for "
                                             "the end of the file (as an XMODEM download's padding)";
            taken = false;
            r.components.push_back(c);
            continue;
        }
        if (step == INSTALL_STEP_PASS_OVER) {
            c.decision = Decision::passed_over;
            c.reason = (layout.common.magic & SWITCH_TYPE_MASK) != SWITCH_TYPE_CODE
                ? "it belongs to another switch type; the installer reads no alternate-type record"
                : "the switch installs no component of this type";
            taken = false;
            r.components.push_back(c);
            continue;
        }
        // The step here is a component or a cut-short one, so install_step has set type.
        const TypeInfo& info = *type_info(type->type);
        c.limit = type->limit;
        // The boot loader's limit is measured on its payload and every other type's on the whole
        // component, matching the installer's check.
        c.measured = type->limit_on_payload ? "payload" : "component";
        if (info.partition != nullptr)
            c.target = std::string("partition ") + info.partition;
        // A cut-short component of a known type is refused as a bad CRC, and the file stops there.
        if (step == INSTALL_STEP_CUT_SHORT) {
            c.decision = Decision::refused;
            c.reason = cut_short_reason(w) + "; the switch reports a bad CRC over what is there";
            stop("the switch stops at component " + std::to_string(i));
            continue;
        }
        const auto total = static_cast<size_t>(component_total(layout));
        // The walker found this component whole, so its header's total lies inside the file.
        const std::span<const uint8_t> bytes = image.subspan(static_cast<size_t>(w.found.offset), total);
        const InstallDecision d = decide_install_component(*type, layout, bytes, role.check_version);
        c.size = type->limit_on_payload ? layout.payload_len : total;
        c.crc = d.refusal == INSTALL_BAD_CRC ? "bad" : "good";
        // Each refusal quotes the installer's own numbers: the computed CRC against the header's,
        // or the measured size against the bound.
        if (d.refusal != INSTALL_PROCEEDS) {
            c.decision = Decision::refused;
            if (d.refusal == INSTALL_BAD_CRC)
                c.reason = "its CRC is " + hex(d.crc, 8) + ", its header says " + hex(layout.common.crc, 8);
            else if (d.refusal == INSTALL_TOO_BIG)
                c.reason = "too big for its partition (" + std::to_string(d.measured) + " > " + std::to_string(d.bound) + ")";
            else
                c.reason = "too small to carry its version at offset 240 (" + std::to_string(d.measured) + " < "
                    + std::to_string(d.bound) + ")";
            stop("the switch stops at component " + std::to_string(i));
            continue;
        }
        // Only used as the condition for types that are not applications. An application builds
        // its own condition from the slot.
        const std::string held = d.version_checked ? "unless the switch already holds " + c.version : "";
        if (d.signature_checked) {
            const std::string accepted = "installed";
            // A signature the switch does not accept outside low security mode refuses the
            // component and stops the file.
            if (check_signature(c, bytes, s, r, accepted) != SIGNATURE_ACCEPTED) {
                c.decision = Decision::refused;
                stop("the switch stops at component " + std::to_string(i));
                continue;
            }
        } else {
            c.signature = "not checked";
            // Not the switch's business, but a manifest names who signed it.
            const Judged j = judge(bytes, s);
            const TrustedKey* signer = j.production ? &s.production : j.development ? &s.development : nullptr;
            if (signer != nullptr) {
                c.signer = signer->name;
                c.signer_fingerprint = signer->fingerprint;
            }
        }

        if (type->type == ImageType::APPLICATION || type->type == ImageType::NOS_APPLICATION) {
            const bool app = type->type == ImageType::APPLICATION;
            // Slot 0 means no slot is chosen yet, so the switch asks. After a download's answer,
            // slot is set to 1 with operator_slot marking it as the operator's choice, so later
            // applications are not asked again.
            if (slot == 0) {
                QuestionCheck q;
                q.when = "component " + std::to_string(i) + " (" + c.label + ")";
                const std::string later = "; a later application in the file goes to the same slot";
                if (app) {
                    q.prompt = "Install image as image 1 or 2 (hit return to just boot image): ";
                    q.answers.push_back({"1", "installed into slot 1, which becomes the boot slot" + later});
                    q.answers.push_back({"2", "installed into slot 2, which becomes the boot slot" + later});
                    q.answers.push_back({"Enter or any other line", "booted at once from /tmp without installing; the "
                                                                    "components after it are never looked at"});
                } else {
                    q.prompt = "Install image as image 1 or 2 (q to quit): ";
                    q.answers.push_back({"1", "staged for slot 1, which becomes the boot slot" + later});
                    q.answers.push_back({"2", "staged for slot 2, which becomes the boot slot" + later});
                    q.answers.push_back({"q", "the install ends here and the file counts as failed"});
                    q.answers.push_back({"any other line", "asked again"});
                }
                // The slot number 1 is not shown to the reader: slot_text prints "the slot the
                // operator names" while operator_slot is set.
                if (operator_present) {
                    q.without_operator = "the operator who started the download names a slot";
                    r.questions.push_back(q);
                    slot = 1;
                    operator_slot = true;
                } else {
                    // At power-up nobody answers, so the switch waits here and nothing after this
                    // component happens.
                    q.without_operator = "the switch waits at the question; nothing after it happens";
                    r.questions.push_back(q);
                    c.decision = Decision::waits;
                    c.reason = "the switch asks which slot, at power-up, with nobody to answer";
                    stop("the switch waits at the question of component " + std::to_string(i));
                    continue;
                }
            }
            const std::string where = slot_text(slot, operator_slot);
            if (app) {
                c.decision = Decision::installed;
                c.target = where;
                if (d.version_checked)
                    c.condition = "unless " + where + " already holds " + c.version;
                c.notes.push_back(where + " becomes the boot slot");
                check_start(c, bytes.subspan(layout.hdr_len), false);
                if (!c.starts) {
                    // A debugger image that cannot start still leaves the file taken when another
                    // image takes the boot slot, because it is only there for gdb=on.
                    if (debugger_image(c) && s.boot_slot_taken_over)
                        c.notes.push_back("another image installed after it takes the boot slot, so this one is there "
                                          "for gdb=on only");
                    else
                        taken = false;
                }
            } else {
                // An alternative network OS is written to /tmp as payload only, not into a slot
                // file.
                c.decision = Decision::staged;
                c.target = "/tmp/nos-image.gz (payload only)";
                c.notes.push_back(where + " becomes the boot slot; no slot file is written");
            }
        } else {
            c.decision = Decision::installed;
            c.condition = held;
            if (type->type == ImageType::UBOOT) {
                // The installed boot loader's version is read from its own bytes 240..255; the
                // same-version test compares len, magic and id.
                const std::span<const uint8_t> payload = bytes.subspan(layout.hdr_len);
                // Compares 12 payload bytes from offset 244 with header bytes 4 to 15. The earlier
                // too-small refusal ensures a boot loader payload has at least 256 bytes, so the
                // read stays inside it.
                if (std::memcmp(payload.data() + UBOOT_VERSION_OFFSET + 4, bytes.data() + 4, 12) != 0)
                    r.warnings.push_back("component " + std::to_string(i) + " (boot loader): its payload does not carry "
                                         "its header fields (len, magic, id) at offset 240, where the switch reads the "
                                         "installed boot loader's version: the switch will reinstall it, and reboot, "
                                         "at every power-up while the stick is in");
            }
            if (type->type == ImageType::DIAGS) {
                check_start(c, bytes.subspan(layout.hdr_len), true);
                if (!c.starts)
                    taken = false;
            }
        }
        // Staged components count as installed here.
        installed_any = true;
        r.components.push_back(c);
    }
    // Three endings: stopped after installing something, nothing installed at all, or a boot image
    // installed completely, which the notes say leads to a reboot.
    if (failed && installed_any) {
        r.notes.push_back("what was installed before the switch stopped stays installed, but the file counts as "
                          "failed: no install-log line, and no reboot for a boot image");
    } else if (!installed_any && !failed) {
        taken = false;
        r.notes.push_back("nothing in the file is installed: the switch says \"ERROR: No valid image found\"");
    } else if (!failed && std::strcmp(role.name, "boot") == 0) {
        r.notes.push_back("having installed anything from the boot image, the switch logs it and reboots");
    }
    r.taken = taken;
}

// The boot search picks one component; every other component clears taken, so a file with a kernel
// before its application is not taken. Slot 3 is the stick's OS role.
void check_boot(std::span<const uint8_t> image, const Walk& walk, const CheckSettings& s, CheckReport& r)
{
    const bool stick = s.role->slot == 3;
    FILE* file = fmemopen(const_cast<uint8_t*>(image.data()), image.size(), "rb");
    BootComponent found;
    const int result = file != nullptr ? search_boot_component(file, found) : 0;
    if (file != nullptr)
        std::fclose(file);
    // Bytes are handed over only when the search found a component readable in full. An empty span
    // is what makes decide_boot_component report a CRC failure for a cut-short component.
    const std::span<const uint8_t> bytes = result && boot_component_readable(found)
        ? image.subspan(static_cast<size_t>(found.offset), static_cast<size_t>(component_total(found.layout)))
        : std::span<const uint8_t>();
    const BootVerdict verdict = decide_boot_component(result, found, bytes);
    if (found.header_errors > 0)
        r.warnings.push_back("an alternate-type record walk ends at a malformed record: the switch prints \"Image "
                             "header error\" (" + std::to_string(found.header_errors) + " time(s))");
    bool taken = verdict == BOOT_SIGNATURE_DECIDES;
    for (size_t i = 0; i < walk.components.size(); ++i) {
        ComponentCheck c = describe(i, walk.components[i]);
        // Walked components and the search result are matched by their offset in the file.
        const bool chosen = result && walk.components[i].found.offset == found.offset;
        if (!chosen) {
            // Components before the chosen one, or all of them when the search found nothing, are
            // passed over. Those after it are not reached.
            const bool before = !result || walk.components[i].found.offset < found.offset;
            c.decision = before ? Decision::passed_over : Decision::not_reached;
            c.reason = before ? "the boot search looks for the first application or diagnostics component of this "
                                "switch type"
                              : "the boot stops at the component it found";
            taken = false;
            r.components.push_back(c);
            continue;
        }
        c.target = stick ? "booted from the stick as image 3" : "booted from its slot";
        // The header's own type differs from the one the search took, so the component was chosen
        // through its alternate-type record.
        if (found.magic != (found.layout.common.magic & ~MAGIC_FORM2_FLAG))
            c.notes.push_back("taken as " + std::string(type_info(found.magic) ? type_info(found.magic)->name : "?")
                              + " through its alternate-type record");
        // An empty span means the component runs past the end or has impossible lengths, so
        // cut_short_reason says which; otherwise its CRC is wrong.
        if (verdict == BOOT_CRC_FAILED) {
            c.decision = Decision::refused;
            c.crc = bytes.empty() ? "incomplete" : "bad";
            c.reason = bytes.empty() ? cut_short_reason(walk.components[i]) : "its CRC does not match its header";
            r.components.push_back(c);
            continue;
        }
        c.crc = "good";
        if (check_signature(c, bytes, s, r, "booted") != SIGNATURE_ACCEPTED) {
            c.decision = Decision::refused;
            taken = false;
            r.components.push_back(c);
            continue;
        }
        c.decision = Decision::booted;
        const bool diagnostics = boot_launches_diagnostics(found);
        check_start(c, bytes.subspan(found.layout.hdr_len), diagnostics);
        if (diagnostics)
            c.notes.push_back("launched as a diagnostics application");
        if (!c.starts)
            taken = false;
        r.components.push_back(c);
    }
    if (verdict == BOOT_NOTHING_BOOTABLE)
        r.notes.push_back(stick ? "the switch says \"Error: USB image corrupted or belongs to another switch type.\" "
                                  "and boots from its slots"
                                : "the switch says the image has an invalid header and tries the other slot");
    // Booting from the stick adds the question the switch asks later about a rejected stick image.
    if (stick) {
        QuestionCheck q;
        q.prompt = "USB image is in rejected list.\nWould you still like to load it? (y/n) ";
        q.when = "at every later power-up with this file on the stick (the switch lists it before its first check)";
        q.answers.push_back({"y", "checked and booted again as at the first power-up"});
        q.answers.push_back({"n", "not booted; the switch boots from its slots"});
        q.without_operator = "no after 5 seconds";
        r.questions.push_back(q);
        r.notes.push_back("the switch boots the stick's OS image only when no replacement on the stick was installed");
    } else {
        r.notes.push_back("a slot image the switch refuses makes it try the other slot");
    }
    r.taken = taken;
}

void check_rescue(std::span<const uint8_t> image, const Walk& walk, const CheckSettings& s, CheckReport& r)
{
    ComponentHeader layout;
    // Parses only the probe-sized start, as the rescue boot reads the partition's first component.
    // A file shorter than the probe counts as no header.
    const int probed = image.size() >= COMPONENT_PROBE_SIZE ? parse_image_header(image.first(COMPONENT_PROBE_SIZE), layout) : 0;
    // The rescue partition holds at most what the installer writes into it.
    const uint64_t partition = install_type_of(ImageType::DIAGS)->limit;
    std::span<const uint8_t> bytes;
    // The fit is checked against the smaller of the partition and the file. A component longer
    // than either gets no bytes, and the verdict becomes a CRC failure.
    if (rescue_image_bootable(probed, layout) && rescue_image_fits(layout, std::min<uint64_t>(partition, image.size())))
        bytes = image.first(static_cast<size_t>(component_total(layout)));
    const RescueVerdict verdict = decide_rescue_image(probed, layout, bytes);
    bool taken = verdict == RESCUE_LAUNCH_DIAGNOSTICS || verdict == RESCUE_ASK_RECOVERY_SLOT;
    for (size_t i = 0; i < walk.components.size(); ++i) {
        ComponentCheck c = describe(i, walk.components[i]);
        // Only component 0 is judged; every later one is not reached and clears taken.
        if (i > 0) {
            c.decision = Decision::not_reached;
            c.reason = "the rescue boot reads the partition's first component only";
            taken = false;
            r.components.push_back(c);
            continue;
        }
        c.limit = partition;
        c.target = "partition rescue";
        if (verdict == RESCUE_NOT_FOUND) {
            c.decision = Decision::refused;
            c.reason = "neither an application nor a diagnostics image: the switch says \"Image not found... \"";
        } else if (verdict == RESCUE_CRC_FAILED) {
            c.decision = Decision::refused;
            c.crc = bytes.empty() ? "incomplete" : "bad";
            // With no bytes read, a valid header longer than the partition is reported by its
            // size, and anything else by cut_short_reason. With bytes, only the CRC can have
            // failed.
            c.reason = bytes.empty() && component_bounds_ok(layout, UINT64_MAX) && component_total(layout) > partition
                ? "larger than the rescue partition (" + std::to_string(component_total(layout)) + " > "
                    + std::to_string(partition) + ")"
                : bytes.empty() ? cut_short_reason(walk.components[i]) : "its CRC does not match its header";
        } else {
            c.crc = "good";
            c.signature = "not checked";
            c.decision = Decision::booted;
            const bool diagnostics = verdict == RESCUE_LAUNCH_DIAGNOSTICS;
            check_start(c, bytes.subspan(layout.hdr_len), diagnostics);
            if (!c.starts)
                taken = false;
            if (!diagnostics) {
                QuestionCheck q;
                q.prompt = "Install recovery image as image 1 or 2 (hit return to just boot image): ";
                q.when = "before the recovery image boots";
                q.answers.push_back({"1", "copied into slot 1, which becomes the boot slot, then booted"});
                q.answers.push_back({"2", "copied into slot 2, which becomes the boot slot, then booted"});
                q.answers.push_back({"Enter or any other line", "booted; an image must be installed before rebooting"});
                q.without_operator = "the switch waits at the question (the diagnostics path that leads here already "
                                     "asks the operator)";
                r.questions.push_back(q);
                // The signature is judged on a copy with a throwaway report, so its question stays
                // out of this report; only the verdict word reaches the note.
                CheckReport ignored;
                ComponentCheck copy = c;
                check_signature(copy, bytes, s, ignored, "booted");
                c.notes.push_back("no signature is checked here; copied into a slot it is checked at the next start, "
                                  "and its signature is " + copy.signature);
            }
        }
        if (c.decision == Decision::refused)
            taken = false;
        r.components.push_back(c);
    }
    r.notes.push_back("the switch boots its rescue partition through the diagnostics path (diagnostics=diags, or the "
                      "rescue menu), which it refuses on a production switch outside low security mode");
    r.taken = taken;
}

std::string json_string(const std::string& text)
{
    std::string out = "\"";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

std::string json_strings(const std::vector<std::string>& items)
{
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i)
        out += (i ? ", " : "") + json_string(items[i]);
    return out + "]";
}

// The prompt as a reader sees it: the newline inside shown as \n.
std::string shown(const std::string& text)
{
    std::string out;
    for (const char ch : text)
        out += ch == '\n' ? std::string("\\n") : std::string(1, ch);
    return out;
}

}  // namespace

const std::vector<CheckRole>& check_roles()
{
    return ROLES;
}

// Names are matched exactly; an unknown name gives null.
const CheckRole* find_check_role(const std::string& name)
{
    for (const CheckRole& role : ROLES) {
        if (name == role.name)
            return &role;
    }
    return nullptr;
}

const char* decision_name(Decision decision)
{
    switch (decision) {
    case Decision::installed:
        return "installed";
    case Decision::staged:
        return "staged";
    case Decision::booted:
        return "booted";
    case Decision::refused:
        return "refused";
    case Decision::passed_over:
        return "passed over";
    case Decision::not_reached:
        return "not reached";
    case Decision::waits:
        return "waits";
    }
    // Reached only for a value outside the enum's listed cases.
    return "?";
}

CheckReport check_image(const std::string& file, std::span<const uint8_t> image, const CheckSettings& settings)
{
    CheckReport report;
    report.file = file;
    report.role = settings.role;
    report.developer_switch = settings.developer_switch;
    const Walk walk = walk_file(image);
    switch (settings.role->kind) {
    case RoleKind::install:
        check_install(image, walk, settings, report);
        break;
    case RoleKind::boot:
        check_boot(image, walk, settings, report);
        break;
    case RoleKind::rescue:
        check_rescue(image, walk, settings, report);
        break;
    }
    // An empty walk overrides whatever the role's check set, since nothing in the file was looked
    // at.
    if (walk.components.empty()) {
        report.taken = false;
        report.notes.push_back("the file holds no component (a component needs at least 24 bytes)");
    }
    if (walk.trailing > 0)
        report.warnings.push_back(std::to_string(walk.trailing) + " bytes after the last component are too few for "
                                  "a component: the switch ignores them");
    // The summary follows taken after this override, so the two always agree.
    report.summary = report.taken ? "the switch takes all of it and can start what it installs"
                                  : "the switch would refuse or skip some of it, or could not start it";
    return report;
}

int check_exit_status(const CheckReport& report)
{
    return report.taken ? 0 : 1;
}

std::string check_text(const CheckReport& r)
{
    std::string out = r.file + " as " + r.role->name + ": " + r.role->what;
    if (r.role->stick_name != nullptr)
        out += std::string(" (") + r.role->stick_name + ")";
    out += "\nswitch: " + std::string(r.developer_switch ? "development" : "production") + "\n";
    for (const ComponentCheck& c : r.components) {
        out += "\ncomponent " + std::to_string(c.index) + " at offset " + std::to_string(c.offset) + ": " + c.type + " ("
            + c.label + ")\n";
        out += "  form " + std::to_string(c.form) + ", version " + c.version + "\n";
        // A payload-measured size says so, and a limit of 0 is shown as no limit.
        out += "  size " + std::to_string(c.size) + " bytes" + (c.measured == "payload" ? " of payload" : "");
        out += c.limit != 0 ? ", at most " + std::to_string(c.limit) : ", no limit";
        out += c.target.empty() ? "\n" : " (" + c.target + ")\n";
        out += "  crc " + c.crc + "\n";
        // A verified signature names the key that verified it. A component whose signature the
        // switch skips may still name its signer. Any other state is printed as it stands.
        if (c.signature == "verified")
            out += "  signature verifies with the " + c.signer + " key";
        else if (c.signature == "not checked")
            out += "  signature not checked by the switch"
                + (c.signer.empty() ? std::string() : " (signed with the " + c.signer + " key)");
        else
            out += "  signature " + c.signature;
        out += "\n  decision: " + std::string(decision_name(c.decision));
        if (!c.condition.empty())
            out += " " + c.condition;
        if (!c.reason.empty())
            out += ": " + c.reason;
        out += "\n";
        // The start line appears only for components whose payload was inspected.
        if (c.starts_checked)
            out += std::string("  start: ") + (c.starts ? "" : "cannot start: ") + c.start + "\n";
        for (const std::string& note : c.notes)
            out += "  note: " + note + "\n";
    }
    for (const QuestionCheck& q : r.questions) {
        out += "\nquestion, " + q.when + ": \"" + shown(q.prompt) + "\"\n";
        for (const QuestionAnswer& a : q.answers)
            out += "  " + a.answer + ": " + a.outcome + "\n";
        out += "  without an operator: " + q.without_operator + "\n";
    }
    if (!r.warnings.empty() || !r.notes.empty())
        out += "\n";
    for (const std::string& warning : r.warnings)
        out += "warning: " + warning + "\n";
    for (const std::string& note : r.notes)
        out += "note: " + note + "\n";
    out += "\nverdict: " + std::string(r.taken ? "taken" : "not taken") + ": " + r.summary + "\n";
    return out;
}

std::string check_json(const CheckReport& r)
{
    // Empty signer, empty fingerprint and a zero limit become null, and starts is null when the
    // payload was never inspected. The exit field repeats check_exit_status so a JSON reader need
    // not derive it.
    std::string out = "{\"file\": " + json_string(r.file) + ", \"role\": " + json_string(r.role->name)
        + ", \"switch\": " + json_string(r.developer_switch ? "development" : "production") + ",\n \"components\": [";
    for (size_t i = 0; i < r.components.size(); ++i) {
        const ComponentCheck& c = r.components[i];
        out += std::string(i ? "," : "") + "\n  {\"index\": " + std::to_string(c.index)
            + ", \"offset\": " + std::to_string(c.offset) + ", \"type\": " + json_string(c.type)
            + ", \"label\": " + json_string(c.label) + ", \"form\": " + std::to_string(c.form)
            + ", \"version\": " + json_string(c.version) + ", \"total\": " + std::to_string(c.total)
            + ", \"size\": " + std::to_string(c.size)
            + ", \"measured\": " + json_string(c.measured)
            + ", \"limit\": " + (c.limit != 0 ? std::to_string(c.limit) : "null")
            + ", \"target\": " + json_string(c.target) + ", \"crc\": " + json_string(c.crc)
            + ", \"signature\": " + json_string(c.signature)
            + ", \"signer\": " + (c.signer.empty() ? "null" : json_string(c.signer))
            + ", \"signer_fingerprint\": " + (c.signer_fingerprint.empty() ? "null" : json_string(c.signer_fingerprint))
            + ", \"decision\": " + json_string(decision_name(c.decision))
            + ", \"condition\": " + json_string(c.condition) + ", \"reason\": " + json_string(c.reason)
            + ", \"starts\": " + (c.starts_checked ? (c.starts ? "true" : "false") : "null")
            + ", \"start\": " + json_string(c.start) + ", \"notes\": " + json_strings(c.notes) + "}";
    }
    out += "],\n \"questions\": [";
    for (size_t i = 0; i < r.questions.size(); ++i) {
        const QuestionCheck& q = r.questions[i];
        out += std::string(i ? "," : "") + "\n  {\"prompt\": " + json_string(q.prompt) + ", \"when\": "
            + json_string(q.when) + ", \"answers\": [";
        for (size_t k = 0; k < q.answers.size(); ++k)
            out += std::string(k ? ", " : "") + "{\"answer\": " + json_string(q.answers[k].answer)
                + ", \"outcome\": " + json_string(q.answers[k].outcome) + "}";
        out += "], \"without_operator\": " + json_string(q.without_operator) + "}";
    }
    out += "],\n \"warnings\": " + json_strings(r.warnings) + ",\n \"notes\": " + json_strings(r.notes)
        + ",\n \"taken\": " + (r.taken ? "true" : "false") + ", \"exit\": " + std::to_string(check_exit_status(r))
        + "}\n";
    return out;
}
