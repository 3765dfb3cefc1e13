// A captured selection made ready for the summary: its field's text around
// it and the name of its application.
#include "hotkey_tap.h"
#include "polish.h"
#include "summarize.h"

namespace polish::live {

summarize::live::Picked for_summary(Selection selection) {
    summarize::live::Picked p;
    p.editable = true;
    p.field = std::move(selection.field);
    p.app = std::move(selection.app);
    p.pid = selection.pid;
    p.range = selection.range;
    p.text = std::move(selection.text);
    // The context stays whole here; the request cuts it.
    if (p.field) {
        if (auto full = axcaret::macos::read_full_text(p.field)) {
            if (auto around = around_range(*full, p.range.location, p.range.length)) {
                p.before = std::move(around->first);
                p.after = std::move(around->second);
            }
        }
    }
    if (p.app && p.pid > 0) p.name = focus::macos::running_app_string(p.pid, "localizedName");
    return p;
}

}  // namespace polish::live
