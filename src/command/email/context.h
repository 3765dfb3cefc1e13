// Tests over a window snapshot that find the parts of an e-mail compose
// form: the subject field, the body, the web page of web mail; and the line
// rule of a quoted earlier message. Pure functions over the snapshot.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "axtree.h"

namespace command::email::context {

using axtree::Node;

// Title, else description, else placeholder: the first that is not blank,
// trimmed; "" when all are blank.
std::string label(const Node& node);

// "Subject" in the supported languages (trailing colons and surrounding
// white space ignored, any case); nothing else.
bool is_subject_label(std::string_view label);

// The first text field of `root`'s subtree (pre-order) labelled as a subject,
// or a text field right after a static text sibling whose value is one.
const Node* subject_field(const Node& root);

// A web area with an http(s) URL.
bool is_page(const Node& node);

// The page on the focus path nearest the focused node, else the first page
// of `root`'s subtree, else none.
const Node* page(const Node& root, const std::vector<const Node*>& focus_path);

// A text area, or a web area that is not a page.
bool is_body(const Node& node);

// One line of a quoted message: leading white space, every leading ">",
// then leading white space again removed.
std::string quoted_message(std::string_view line);

// True when `pos` is not 0 and the character just before it is white space.
bool is_word_start(std::string_view text, std::size_t pos);

// The text between "On " and "wrote:" of a quote header split into
// (timestamp, sender): at the last comma unless a digit follows it, else
// after the first word-start "AM " (or "PM "); both empty when neither fits.
std::pair<std::string, std::string> split_date_and_sender(std::string_view between);

}  // namespace command::email::context
