// The node tests that find the parts of a compose form in a window snapshot,
// and the small text rules for a quoted earlier message.
#include "command/email/context.h"

#include <array>

#include "finalize/words.h"
#include "textutil.h"

namespace command::email::context {

namespace {

constexpr std::string_view kTextField = "AXTextField";
constexpr std::string_view kStaticText = "AXStaticText";
constexpr std::string_view kTextArea = "AXTextArea";
constexpr std::string_view kWebArea = "AXWebArea";

// is_subject_label lowers the label and compares it whole, so an entry written with a capital
// could never match, and a longer label such as "subject line" is not taken for a subject.
constexpr auto kSubjectWords = std::to_array<std::string_view>({
    "subject", "betreff", "objet", "oggetto", "asunto", "assunto", "onderwerp", "emne", "ämne", "aihe", "temat",
    "тема", "件名", "主题", "主題", "제목",
});


// The scheme is compared case-sensitively. A web area with no URL, or with one such as
// "about:blank", fails here, which makes it a body rather than a page.
bool has_web_url(const Node& node) {
    if (!node.url) return false;
    const std::string& url = *node.url;
    return url.starts_with("http://") || url.starts_with("https://");
}

}  // namespace

std::string label(const Node& node) {
    for (const std::string* text : {&node.title, &node.description, &node.placeholder}) {
        const auto trimmed = textutil::trim_white_space(*text);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return {};
}

bool is_subject_label(std::string_view text) {
    std::string_view t = textutil::trim_white_space(text);
    while (t.ends_with(':')) t.remove_suffix(1);
    // A second trim is needed because removing the colon can expose white space: "Subject :"
    // becomes "Subject " and only then "Subject".
    t = textutil::trim_white_space(t);
    if (t.empty()) return false;
    const std::string lowered = finalize::words::lower(t);
    for (std::string_view word : kSubjectWords)
        if (lowered == word) return true;
    return false;
}

// Each visited node is tested for its own label first, then its children are tested as
// neighbouring pairs. The result points into the snapshot, so it is valid only while `root` is.
const Node* subject_field(const Node& root) {
    for (const Node* node : root.descendants()) {
        if (node->role == kTextField && is_subject_label(label(*node))) return node;
        const auto& kids = node->children;
        for (std::size_t k = 1; k < kids.size(); ++k) {
            const Node* before = kids[k - 1].get();
            const Node* field = kids[k].get();
            // A null child breaks both pairs it belongs to; the fields on either side of it are
            // not treated as neighbours.
            if (!before || !field) continue;
            if (before->role == kStaticText && is_subject_label(before->value) && field->role == kTextField)
                return field;
        }
    }
    return nullptr;
}

bool is_page(const Node& node) { return node.role == kWebArea && has_web_url(node); }

const Node* page(const Node& root, const std::vector<const Node*>& focus_path) {
    // Walking the path from its back makes the innermost page win when one page is nested in
    // another. Null entries are skipped.
    for (auto it = focus_path.rbegin(); it != focus_path.rend(); ++it)
        if (*it && is_page(**it)) return *it;
    for (const Node* node : root.descendants())
        if (is_page(*node)) return node;
    return nullptr;
}

bool is_body(const Node& node) {
    if (node.role == kTextArea) return true;
    // For a web area this is the exact opposite of is_page, so no node is both page and body.
    if (node.role == kWebArea) return !has_web_url(node);
    return false;
}

std::string quoted_message(std::string_view line) {
    // Only an unbroken run of ">" goes: ">> Hi" gives "Hi", while "> > Hi" gives "> Hi".
    std::string_view rest = textutil::trim_white_space_left(line);
    while (rest.starts_with('>')) rest.remove_prefix(1);
    return std::string(textutil::trim_white_space_left(rest));
}

bool is_word_start(std::string_view text, std::size_t pos) {
    if (pos == 0 || pos > text.size()) return false;
    // Back to the first byte of the character before `pos`.
    std::size_t start = pos - 1;
    while (start > 0 && pos - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    // The white space found at `start` must end exactly at `pos`. For a three-byte character the
    // loop above stops at pos - 3, so the length has to be 3.
    return textutil::white_space_length_at(text, start) == pos - start;
}

// "Mon, 5 Jan 2024 at 10:12, Support Team" splits at its last comma. In "Jan 5, 2024 at 3:04 PM
// Support Team" a digit follows the last comma, so the split comes after "PM".
std::pair<std::string, std::string> split_date_and_sender(std::string_view between) {
    const auto trimmed = [](std::string_view s) { return std::string(textutil::trim_white_space(s)); };
    if (const auto comma = between.rfind(','); comma != std::string_view::npos) {
        const std::string_view after = textutil::trim_white_space_left(between.substr(comma + 1));
        // Nothing after the comma counts as no digit, so a text ending in a comma gives an empty
        // sender.
        const bool digit_follows = !after.empty() && after.front() >= '0' && after.front() <= '9';
        if (!digit_follows) return {trimmed(between.substr(0, comma)), trimmed(after)};
    }
    // The comma belongs to the date: the time's "AM " (or "PM ") ends it.
    for (std::string_view marker : {std::string_view("AM "), std::string_view("PM ")}) {
        for (auto at = between.find(marker); at != std::string_view::npos; at = between.find(marker, at + 1)) {
            // Skips a marker inside a word, such as the end of "SAM ", and the search resumes one
            // byte further on.
            if (!is_word_start(between, at)) continue;
            // The 2 keeps the letters "AM" or "PM" in the timestamp; the sender starts after the
            // marker's space.
            return {trimmed(between.substr(0, at + 2)), trimmed(between.substr(at + marker.size()))};
        }
    }
    return {};
}

}  // namespace command::email::context
