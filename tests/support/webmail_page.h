// A web mail reply being written, as the real-desktop road and the capture
// bench serve it: the thread as the page shows it, a search box, the subject
// in an input labelled "Subject", and the compose body, a <textarea> whose
// text quotes the message answered below room for the reply. (The first line
// break after <textarea> is not part of its text.)
#pragma once

#include <cstddef>
#include <string>

namespace testsupport {

// `autofocus`: the compose body takes the focus when the page loads.
inline std::string webmail_page(bool autofocus) {
    return std::string(R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Re: Budget for Q1 - ann@example.com - Mail</title>
<style>body{font:14px sans-serif;margin:8px}textarea{box-sizing:border-box;width:100%;height:300px}</style></head>
<body>
<div role="search"><input type="search" aria-label="Search mail" placeholder="Search mail"></div>
<div role="main">
<h2>Budget for Q1</h2>
<div class="thread">
<p>Ann Example &lt;ann@example.com&gt;</p>
<p>Hi Bob, could you send me the budget numbers by Friday?</p>
<p>Thanks, Ann</p>
</div>
<form class="compose">
<div><label for="subject">Subject</label> <input id="subject" type="text" value="Re: Budget for Q1"></div>
)") +
           (autofocus ? R"(<textarea aria-label="Message Body" autofocus>)" : R"(<textarea aria-label="Message Body">)") +
           R"(


On Mon, Jan 5, 2026 at 10:30 AM Ann Example &lt;ann@example.com&gt; wrote:
&gt; Hi Bob, could you send me the budget numbers by Friday?
&gt; Thanks, Ann</textarea>
</form>
</div>
</body></html>
)";
}

// The same reply written in a rich-text body, as web mail composes one: a
// contenteditable with one <div> per line (an empty line above the quote)
// and the answered message in a <blockquote>, each line a block of its own;
// with `thread` more quoted lines below it, the long thread of earlier
// messages a reply carries along.
inline std::string webmail_rich_page(std::size_t thread = 0) {
    std::string earlier;
    for (std::size_t i = 1; i <= thread; ++i)
        earlier += "<div>&gt; Earlier in the thread, line " + std::to_string(i) + " of what was said before.</div>";
    return R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Re: Budget for Q1 - ann@example.com - Mail</title>
<style>body{font:14px sans-serif;margin:8px}.body{min-height:300px;border:1px solid #888;padding:4px}</style></head>
<body>
<div role="search"><input type="search" aria-label="Search mail" placeholder="Search mail"></div>
<div role="main">
<h2>Budget for Q1</h2>
<form class="compose">
<div><label for="subject">Subject</label> <input id="subject" type="text" value="Re: Budget for Q1"></div>
<div class="body" contenteditable="true" role="textbox" aria-multiline="true" aria-label="Message Body"><div><br></div><div>On Mon, Jan 5, 2026 at 10:30 AM Ann Example &lt;ann@example.com&gt; wrote:</div><blockquote><div>Hi Bob, could you send me the budget numbers by Friday?</div><div>Thanks, Ann</div>)" + earlier + R"(</blockquote></div>
</form>
</div>
</body></html>
)";
}

}  // namespace testsupport
