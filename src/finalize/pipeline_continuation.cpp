// The continuation writer: replaces the previous dictation before the
// caret with the merged passage, by a selection replace or by an explicit
// delete, and never writes over a field whose change it cannot account for.
#include "finalize/pipeline_continuation.h"

#include "finalize/pipeline_clipboard.h"
#include "finalize/pipeline_typing.h"
#include "finalize/pipeline_write.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "app.h"
#include "continuation.h"
#include "keyboard.h"
#include "latency.h"
#include "logging.h"
#include "platform/accessibility.h"
#include "textunits.h"

namespace finalize::pipeline {

namespace {

namespace axm = axcaret::macos;

std::string optional_number(std::optional<int64_t> n) {
    return n ? fmt::format("Some({})", *n) : std::string("None");
}

// Reads whichever element has the focus now, which need not be the contract's field. With a live
// selection the result is where that selection starts.
std::optional<int64_t> caret_of_focused() {
    axcaret::Element e = axm::focused_element();
    if (!e) return std::nullopt;
    auto r = axm::selected_range_of(e);
    if (!r) return std::nullopt;
    return r->location;
}

std::optional<std::u16string> full_units(const axcaret::Element& field) {
    if (!field) return std::nullopt;
    return axm::read_full_units(field);
}

// Characters and line feeds of the last 60 characters of a text.
std::pair<std::size_t, std::size_t> tail_stats(std::string_view text) {
    const std::u16string units = textunits::to_utf16(text);
    const std::size_t total = textunits::scalar_count(std::u16string_view(units));
    std::u16string_view tail = units;
    // The cut is counted in characters but made in UTF-16 units, so a surrogate pair is not split.
    // Of 100 characters the first 40 are skipped, however many units they take.
    if (total > 60) tail = tail.substr(textunits::units_before(units, total - 60));
    const std::string t = textunits::to_utf8(tail);
    return {textunits::scalar_count(tail), static_cast<std::size_t>(std::count(t.begin(), t.end(), '\n'))};
}

// A missing field, a failed query and a plain no are treated alike: the caller then goes to the
// explicit delete instead of trying a selection.
bool settable_selected_text(const axcaret::Element& field) {
    if (!field) return false;
    auto r = platform::accessibility::system()->is_settable(field, platform::accessibility::Settable::SelectedText);
    return r && *r;
}

// One attempt to replace the previous dictation. It keeps references to the caller's contract,
// texts and keyboard handle, so it must not outlive them. In its results the flag is true when the
// merged passage was written or offered, and false when the new dictation alone was; the outcome
// beside it says how far that got.
class Writer {
public:
    Writer(const Contract& contract, const continuation::PreviousDictation& prev, const std::string& merged,
           const std::string& alone, const keyboard::KeyboardHandle& kb, bool revision)
        : c_(contract), prev_(prev), merged_(merged), alone_(alone), kb_(kb),
          pid_(contract.pid), revision_(revision) {}

    // Runs the checks that leave the field untouched first, then the selection replace, then the
    // explicit delete. The early exits here write the new dictation alone, which leaves the
    // previous one standing: the user may get two separate passages but loses neither.
    ContinuationWrite run() {
        {
            auto span = latency::span_for(c_.id, "cont_recheck");
            const int64_t u = static_cast<int64_t>(textunits::utf16_length(prev_.text));
            // Reads a little more than the previous text, capped at 2000 units: a dictation of 100
            // units asks for 164, one of 1990 asks for 2000.
            auto before = axm::read_anchor(std::min<int64_t>(u + 64, 2000), 0);
            // The line breaks at the end are compared on their own as well as the text, so a break
            // added or removed since the last dictation stops the merge.
            if (!before || continuation::trailing_newlines(*before) != continuation::trailing_newlines(prev_.text) ||
                !continuation::matches_prev(*before, prev_.text)) {
                logging::warn("[continuation] the span before the caret changed — not merging");
                return write_alone();
            }
            // A revised draft stands alone by design: it replaces the previous
            // draft whole, so only an empty one is refused.
            const bool sane = revision_ ? !continuation::word_key(merged_).empty()
                                        : continuation::merge_sane(merged_, prev_.text, alone_);
            if (!sane) {
                logging::error("[continuation] merge dropped one side ({} chars out) — NOT deleting; plain write",
                               textunits::scalar_count(merged_));
                return write_alone();
            }
        }

        // Kept in a member rather than a local because the timing spans several methods: verify
        // ends it before opening its own span, and on the other ways out it ends with the writer.
        delete_span_.emplace(c_.id, "cont_delete");
        std::optional<std::u16string> f = full_units(c_.field);
        std::optional<int64_t> caret = caret_of_focused();
        if (!f || !caret) {
            logging::warn(
                "[continuation] could not read the field or the caret (field={}, caret={}) — NOT deleting the previous "
                "dictation; writing the new one alone",
                f ? "readable" : "unreadable", caret ? "known" : "unknown");
            return write_alone();
        }
        // The span is found by its content near the caret, not by the logged length, and from here
        // on its measured length is what the delete is checked against.
        auto located = locate_span(*f, *caret, prev_.text);
        if (!located) {
            log_not_located(*f, *caret);
            return write_alone();
        }
        span_ = *located;
        if (span_.length != prev_.units)
            logging::info(
                "[continuation] the span is {} units in the field, not the {} we logged (write-time padding never "
                "reaches dictation.jsonl) — trusting the field",
                span_.length, prev_.units);
        // Taken while the field is still unchanged, the witness is the text in front of the span.
        // Later steps look for it again to learn whether a delete reached into the user's own
        // words. Without one, the guard after a replace and the place check before a delete pass,
        // but an excess removal cannot be excused by it.
        witness_ = prefix_witness(*f, span_.start);
        trimmed_ = trimmed_span(*f, span_);
        // Moved only after the witness and the trimmed span have been taken from it. The member is
        // then the picture of the field before the replace, used to count earlier copies of the
        // passage and to prove an undo.
        f_ = std::move(*f);

        if (c_.field && settable_selected_text(c_.field)) {
            // An empty result means the selection did not take or a misplaced paste was provably
            // undone, so the explicit delete may start. In the other cases the write is over and
            // must not be followed by a second one.
            if (auto done = selection_replace()) return *done;
        } else {
            logging::info("[continuation] this field does not take an editing selection — explicit delete");
        }
        return explicit_delete();
    }

private:
    const Contract& c_;
    const continuation::PreviousDictation& prev_;
    const std::string& merged_;
    const std::string& alone_;
    const keyboard::KeyboardHandle& kb_;
    uint32_t pid_;
    bool revision_ = false;

    TextSpan span_;
    // Used for the selection replace only; the explicit delete works on the full span.
    TextSpan trimmed_;
    std::optional<std::u16string> witness_;
    std::u16string f_;
    std::optional<latency::SpanGuard> delete_span_;

    ContinuationWrite write_alone() {
        std::optional<std::string> discarded;
        return {false, write_staged(c_, alone_, kb_, discarded, false)};
    }

    // For moments when a selection or a delete may still be pending in the application, or the
    // keys would go elsewhere: a paste now could land on the wrong text, so the field is left
    // alone and the user pastes by hand.
    ContinuationWrite stage_new(const char* refusal = "[continuation] the clipboard refused the new dictation — it is in history") {
        if (stage_for_manual_paste(alone_)) return {false, WriteOutcome::ManualPaste};
        logging::warn("{}", refusal);
        return {false, WriteOutcome::HistoryOnly};
    }

    // Stages the merged passage; the place word for the log line.
    std::pair<std::string, ContinuationWrite> stage_merged(bool with_key = true) {
        // Once the delete may have taken the previous dictation, the new one alone would not be
        // enough for the user, so the merged passage is offered. The place word depends on whether
        // the clipboard took it, which keeps the log line true.
        const bool took = stage_for_manual_paste(merged_);
        std::string where = took ? (with_key ? "on the clipboard (⌘V)" : "on the clipboard") : "in the history";
        return {where, {true, took ? WriteOutcome::ManualPaste : WriteOutcome::HistoryOnly}};
    }

    void log_not_located(std::u16string_view f, int64_t caret) {
        const int64_t u = static_cast<int64_t>(textunits::utf16_length(prev_.text));
        // Clamped so that the slice below stays inside the text even when the caret was reported
        // beyond its end. With a previous text of 40 units and the caret at 100, units 48 to 100
        // are measured.
        const int64_t clamped = std::clamp<int64_t>(caret, 0, ulen(f));
        logging::warn(
            "[continuation] could not locate the previous dictation by content — NOT deleting it; writing the new "
            "dictation alone. field={} units, caret={}, expected {} units ending at the caret",
            ulen(f), clamped, u);
        const int64_t from = std::max<int64_t>(clamped - (u + 12), 0);
        const std::string before = textunits::to_utf8(f.substr(static_cast<std::size_t>(from),
                                                               static_cast<std::size_t>(clamped - from)));
        // Lengths and line breaks are enough to compare the two sides, and they keep the dictated
        // words out of these log lines.
        const auto [bc, bl] = tail_stats(before);
        const auto [tc, tl] = tail_stats(prev_.text);
        logging::warn(
            "[continuation]   before the caret: {} chars ({} line breaks); expected tail: {} chars ({} line breaks)",
            bc, bl, tc, tl);
    }

    // The selection replace; none when it falls through to the explicit delete.
    std::optional<ContinuationWrite> selection_replace() {
        auto selected = axm::select_range_verified(c_.field, trimmed_.start, trimmed_.length);
        if (!selected) {
            // Only this failure shows that no selection is still on its way. After the others one
            // may yet appear, and a paste or a backspace sent meanwhile would hit it.
            if (selected.error() == axcaret::SelectFailure::NothingInFlight) {
                logging::info("[continuation] the selection did not take — explicit delete");
                return std::nullopt;
            }
            logging::warn(
                "[continuation] the selection is still in flight — not deleting or pasting; the new dictation is left "
                "on the clipboard");
            return stage_new();
        }
        if (!selection_covers(*selected, prev_.text)) {
            logging::warn(
                "[continuation] the app reports {} units selected, not our span — not deleting anything; writing the "
                "new dictation alone",
                textunits::utf16_length(*selected));
            // The application has selected something other than our span. It must be cleared
            // before the new dictation is pasted, or the paste would replace text that was not
            // meant to go.
            if (axm::collapse_selection(c_.field)) return write_alone();
            logging::warn(
                "[continuation] could not clear that selection — leaving the new dictation on the clipboard rather "
                "than paste over it");
            return stage_new("[continuation] the clipboard refused the new dictation too — it is in history");
        }
        logging::info("[continuation] selected the previous dictation ({} units) — the app agrees that is what is selected",
                      trimmed_.length);
        std::optional<std::string> discarded;
        // Pasting over the selection removes the old text and inserts the new in one step, so if
        // the paste does not arrive the previous dictation is still there.
        const WriteOutcome w = write_staged(c_, merged_, kb_, discarded, false);
        switch (w) {
            // Only the two pasted outcomes go on to the check of the field. The others return
            // here, because keystrokes may still be arriving or nothing was confirmed, and a
            // delete on top could remove the wrong text.
            case WriteOutcome::ManualPaste:
            case WriteOutcome::HistoryOnly:
            case WriteOutcome::NoKeyboard:
                logging::warn(
                    "[continuation] the replace could not be verified — not deleting anything; while the span is still "
                    "selected, ⌘V completes it");
                return ContinuationWrite{true, w};
            case WriteOutcome::TypedFallback:
                logging::warn(
                    "[continuation] the merged passage was typed over the selection — not deleting anything behind "
                    "keystrokes still in flight");
                return ContinuationWrite{true, WriteOutcome::TypedFallback};
            case WriteOutcome::Pasted:
            case WriteOutcome::PastedUnverified:
                break;
        }
        auto a = full_units(c_.field);
        if (!a) {
            logging::warn(
                "[continuation] the field went unreadable after the replace — not deleting anything on top of a paste "
                "that may have landed");
            return ContinuationWrite{true, WriteOutcome::PastedUnverified};
        }
        // Stays true when there is no witness or when squeezing leaves it empty. Otherwise the
        // text that stood in front of the span must still occur somewhere in the field.
        bool guard_intact = true;
        if (witness_) {
            const std::string w_sq = continuation::squeezed(textunits::to_utf8(*witness_));
            if (!w_sq.empty())
                guard_intact = continuation::squeezed(textunits::to_utf8(*a)).find(w_sq) != std::string::npos;
        }
        // Copies of the merged passage that were in the field before the write are counted too, as
        // a baseline for judging whether a new one arrived.
        const ReplaceResult verdict =
            replace_landed(*a, trimmed_.start, merged_, prev_.text, occurrences(textunits::to_utf8(f_), merged_));
        using Kind = ReplaceResult::Kind;
        // Both signs are needed. A replaced span with a damaged witness falls through to the last
        // warning and is reported as unverified.
        if (verdict.kind == Kind::Replaced && guard_intact) {
            logging::info(
                "[continuation] merged passage replaced the span — nothing was deleted first, so nothing could be lost");
            return ContinuationWrite{true, w};
        }
        if (verdict.kind == Kind::Appended) {
            logging::warn(
                "[continuation] this app pastes BESIDE a selection instead of over it — undoing the paste, then "
                "deleting explicitly");
            // The explicit delete relies on the field being as it was before the paste, so it may
            // follow only a proven undo.
            if (undo_paste(kb_, pid_, merged_, c_.field, f_)) return std::nullopt;
            logging::error("[continuation] the paste was not provably undone — stopping here; nothing more is deleted");
            return ContinuationWrite{true, WriteOutcome::PastedUnverified};
        }
        if (verdict.kind == Kind::Duplicated) {
            logging::error(
                "[continuation] the merged passage is in the field {} times — the write duplicated it; not deleting "
                "anything on top of that",
                verdict.count);
            return ContinuationWrite{true, WriteOutcome::PastedUnverified};
        }
        logging::warn(
            "[continuation] could not confirm the replace (verdict={}, guard_intact={}) — not deleting on top of a "
            "paste that may have landed",
            to_string(verdict), guard_intact);
        return ContinuationWrite{true, WriteOutcome::PastedUnverified};
    }

    // Locates the span afresh before deleting, since the selection attempt and the reads took
    // time. The range delete through accessibility comes first; backspaces are used only when that
    // neither succeeded nor is still pending.
    ContinuationWrite explicit_delete() {
        if (pid_ != 0) {
            if (auto away = focus_elsewhere(pid_)) {
                logging::warn("[continuation] keys would go to {}, not {} — not deleting the previous dictation",
                              describe(*away), pid_);
                return write_alone();
            }
        }
        auto f2 = full_units(c_.field);
        auto caret = caret_of_focused();
        // Start and length must both equal the span found earlier, and the text in front of it
        // must be untouched. Finding the same words at another position is not enough to delete
        // them.
        const bool same_place = f2 && caret && locate_span(*f2, *caret, prev_.text) == std::optional(span_) &&
                                (!witness_ || prefix_untouched(*f2, span_.start, *witness_));
        if (!same_place) {
            logging::warn(
                "[continuation] the previous dictation is no longer where it was located (caret {}, was {}) — not "
                "deleting it; writing the new dictation alone",
                optional_number(caret), span_.end());
            return write_alone();
        }
        // The baseline for measuring the delete comes from this latest read, not from the text
        // that was read before the selection attempt.
        const int64_t units_before = ulen(*f2);
        // Asked again right before the delete, because the focus may have moved during the reads
        // above.
        if (auto away = focus_elsewhere(pid_)) {
            logging::warn(
                "[continuation] keys would go to {}, not {} — not deleting the previous dictation; the new dictation "
                "is left on the clipboard",
                describe(*away), pid_);
            return stage_new();
        }
        auto deleted = kb_.delete_range(c_.field, span_.start, span_.length);
        if (deleted && *deleted == axcaret::DeleteReadBack::Unsettled) {
            logging::warn(
                "[continuation] the range delete is still in flight — not backspacing or pasting; the new dictation is "
                "left on the clipboard");
            return stage_new();
        }
        if (deleted && *deleted == axcaret::DeleteReadBack::Deleted) {
            logging::info("[continuation] instant AX delete of {} units", span_.length);
            return verify(*f2, units_before, true);
        }

        // Backspace fallback.
        if (axm::collapse_selection(c_.field))
            logging::warn(
                "[continuation] collapsed a live selection before backspaces (backspace #1 would have deleted it)");
        auto sel = axm::read_selected_text(c_.field);
        // A selection that cannot be read counts as live: the first backspace would remove the
        // selection rather than one character.
        const bool live = !sel || !sel->empty();
        auto now_caret = axm::save_caret();
        // Backspaces eat leftwards from the caret, so they remove exactly the span only when the
        // caret stands at its end.
        if (!now_caret || live || *now_caret != span_.end()) {
            logging::warn(
                "[continuation] the field is not at the span's end with nothing selected (selection live or "
                "unreadable: {}, caret {}, span end {}) — not backspacing; the new dictation is left on the clipboard",
                live, optional_number(now_caret), span_.end());
            return stage_new();
        }
        // The keystrokes are counted from the text as it stands in the field, which may differ in
        // length from the logged one. They are not the same as UTF-16 units, so the span length
        // itself cannot be used.
        const std::string doomed = utf16_slice(*f2, span_.start, span_.length).value_or(prev_.text);
        switch (send_backspaces(kb_, pid_, static_cast<uint32_t>(keystrokes_for(doomed, c_.field)), "deleting the previous dictation")) {
            case SendResult::Sent: return verify(*f2, units_before, true);
            // Some of the keys may have gone out, so the field is still checked, with the flag
            // that forbids writing over an incomplete delete.
            case SendResult::NotConfirmed: return verify(*f2, units_before, false);
            case SendResult::FocusElsewhere: break;
        }
        return stage_new();
    }

    // The field's text for the removal check: the whole value, else the
    // window before the caret, else the window after it.
    std::optional<std::string> read_current(int64_t window) {
        if (c_.field) {
            if (auto t = axm::read_full_text(c_.field)) return t;
        }
        if (auto t = axm::read_anchor(window, 0)) return t;
        return axm::read_anchor(0, 256);
    }

    // Waits for the previous dictation to disappear, then decides: still whole means the new one
    // is written alone, partly there means nothing is written, and gone means the removed amount
    // is measured. An incomplete send is never written over once the text seems gone.
    ContinuationWrite verify(const std::u16string& f2, int64_t units_before, bool sent_in_full) {
        delete_span_.reset();
        {
            auto span = latency::span_for(c_.id, "cont_delete_verify");
            // The window grows with the dictation between fixed limits: 40 units give 256, 500
            // give 628, and 3000 give 2048.
            const int64_t w = std::min<int64_t>(std::max<int64_t>(prev_.units + 128, 256), 2048);
            std::string t = read_current(w).value_or(std::string());
            bool present = remnant_present_full(t, prev_.text);
            const ContinuationTiming timing = continuation_timing();
            const auto clock = wait_clock();
            const auto begun = clock->now();
            while (present && clock->now() - begun < timing.remnant_window) {
                clock->sleep_for(timing.remnant_poll);
                // A failed read keeps the last text seen, so a field that turns unreadable during
                // the wait is not mistaken for one that has been emptied.
                if (auto again = read_current(w)) t = std::move(*again);
                present = remnant_present_full(t, prev_.text);
            }
            if (!sent_in_full && !present) {
                auto [where, result] = stage_merged();
                logging::warn("[continuation] the delete was only partly sent — not writing over it; the merged passage is {}",
                              where);
                return result;
            }
            if (present && continuation::matches_prev(t, prev_.text)) {
                logging::warn("[continuation] delete did not land — writing the new dictation alone");
                return write_alone();
            }
            if (present) {
                auto [where, result] = stage_merged(false);
                logging::error(
                    "[continuation] partial delete detected — NOT writing; the user must check the text (the merged "
                    "passage is {})",
                    where);
                return result;
            }
        }
        return measure(f2, units_before);
    }

    // Compares how much the field shrank with the span's length. If it held 500 units and the span
    // 120, exactly 380 should be left. More missing may be the user's own text; less missing may
    // be a remnant of ours. The passage is pasted only after these cases have been gone through.
    ContinuationWrite measure(const std::u16string& f2, int64_t units_before) {
        auto a = full_units(c_.field);
        if (!a) {
            auto [where, result] = stage_merged();
            logging::warn("[continuation] could not read the field after the delete — not writing; the merged passage is {}",
                          where);
            return result;
        }
        // A field that grew counts as zero removed rather than as a negative amount.
        auto removed_of = [&](const std::u16string& text) { return std::max<int64_t>(units_before - ulen(text), 0); };
        int64_t removed = removed_of(*a);
        const auto witness_ok = [&](const std::u16string& text) {
            return witness_ && prefix_untouched(text, span_.start, *witness_);
        };
        // An exact match needs no wait, nor does an excess with the witness intact. Otherwise the
        // field gets time to settle, and the amount is measured again on the text it settles on.
        bool settled = removed == span_.length || (removed > span_.length && witness_ok(*a));
        if (!settled) {
            if (auto s = settle_field(c_.field, *a)) {
                a = std::move(s);
                settled = true;
            } else {
                logging::warn("[continuation] the field did not settle after the delete — not acting on how much it removed");
            }
            removed = removed_of(*a);
        }

        // Text of the user's that the delete took along; it is pasted back in front of the merged
        // passage.
        std::string handback;
        auto unrecoverable = [&] {
            auto [where, result] = stage_merged();
            logging::error(
                "[continuation] the delete removed {} units where the span held {}, and the loss cannot be "
                "reconstructed — not writing; the merged text is {}",
                removed, span_.length, where);
            return result;
        };
        // With 500 units before, a span of 120 and 377 left, 123 were removed, three too many. If
        // the witness is intact they did not come from in front of the span; if not, the lost text
        // is rebuilt from the earlier read, which is tried only on a settled field.
        if (removed > span_.length) {
            if (witness_ok(*a)) {
                logging::info(
                    "[continuation] the field shrank by {} units for a {}-unit span, but the text before it is "
                    "untouched — not an over-delete",
                    removed, span_.length);
            } else if (auto lost = settled ? lost_prefix(f2, *a, span_.start, removed, span_.length, axm::save_caret())
                                           : std::nullopt) {
                logging::warn(
                    "[continuation] the delete took {} unit(s) of the user's own text — handing them back with the "
                    "merged passage",
                    textunits::utf16_length(*lost));
                handback = std::move(*lost);
            } else {
                return unrecoverable();
            }
        } else if (removed < span_.length) {
            const int64_t s = span_.length - removed;
            // A shortfall of one to four units may be a leftover that can be finished off. From
            // five on, the delete is treated as unexplained and nothing is written.
            if (s >= 5) return unrecoverable();
            // The missing units may still be on their way out, and further backspaces would then
            // run into the user's text.
            if (!settled) {
                auto [where, result] = stage_merged();
                logging::warn(
                    "[continuation] {} unit(s) short of the span on a field that never settled — sending no more "
                    "backspaces and not writing; the merged passage is {}",
                    s, where);
                return result;
            }
            const auto caret = axm::save_caret();
            std::optional<std::string> remnant;
            // Backspaces remove the span from its end, so what survives must be its beginning,
            // with the caret right behind it. For a span starting at 200 with 3 units left, the
            // caret must be at 203 and units 200 to 202 must equal those read before the delete. A
            // shortfall as long as the whole span is not a remnant.
            if (s < span_.length && caret && *caret == span_.start + s &&
                ulen(*a) >= span_.start + s &&
                std::u16string_view(*a).substr(static_cast<std::size_t>(span_.start), static_cast<std::size_t>(s)) ==
                    std::u16string_view(f2).substr(static_cast<std::size_t>(span_.start), static_cast<std::size_t>(s)) &&
                (!witness_ || witness_ok(*a)))
                remnant = utf16_slice(f2, span_.start, s);
            if (remnant) {
                logging::warn(
                    "[continuation] {} unit(s) of the previous dictation survived the delete — finishing it rather than "
                    "abandoning the write",
                    s);
                if (send_backspaces(kb_, pid_, static_cast<uint32_t>(keystrokes_for(*remnant, c_.field)), "finishing the delete") != SendResult::Sent) {
                    auto [where, result] = stage_merged();
                    logging::warn("[continuation] not writing over a partly sent repair; the merged passage is {}", where);
                    return result;
                }
                // The total is checked against the length before the delete, so the first pass and
                // the repair together must have removed exactly the span.
                if (!await_exact_removal(c_.field, units_before, span_.length, witness_, span_.start)) {
                    auto [where, result] = stage_merged();
                    logging::warn(
                        "[continuation] the repair backspaces were not seen to finish the delete — not writing; the "
                        "merged passage is {}",
                        where);
                    return result;
                }
            } else {
                // Only the extra backspaces are withheld in this case; the merged passage is still
                // pasted below.
                logging::warn(
                    "[continuation] the field shrank {} unit(s) less than the span, but what is left cannot be shown "
                    "to be ours — sending no more backspaces",
                    s);
            }
        }

        // Handed-back text goes back exactly where it stood: no space in
        // front of it.
        const WriteOutcome w = paste_delivered(c_, handback + merged_, kb_,
                                               handback.empty() ? Spacing::BothSides : Spacing::AfterOnly);
        if (w == WriteOutcome::Pasted)
            logging::info("[continuation] merged passage written (replaced {} units)", span_.length);
        return {true, w};
    }
};

}  // namespace

// Reports success only when the field is read back and matches its earlier text. Without that
// earlier text there is nothing to compare with, so no key is sent.
bool undo_paste(const keyboard::KeyboardHandle& kb, uint32_t pid, const std::string& pasted,
                const axcaret::Element& field, const std::optional<std::u16string>& before) {
    if (!before) return false;
    const auto count = static_cast<uint32_t>(keystrokes_for(pasted, field));
    if (count == 0) return false;
    // A missing field ends up here as well, since its selection cannot be read. The pasted text is
    // removed only from a plain caret.
    auto sel = field ? axm::read_selected_text(field) : std::nullopt;
    if (!sel || !sel->empty()) {
        logging::warn("[continuation] a selection is still live (or unreadable) after the paste — not backspacing over it");
        return false;
    }
    if (send_backspaces(kb, pid, count, "undoing the paste") != SendResult::Sent) return false;
    // Both sides are compared in squeezed form, so the test is not a unit-for-unit one; the
    // lengths in the warning below are those of the raw texts.
    const std::string expected = continuation::squeezed(textunits::to_utf8(*before));
    const ContinuationTiming t = continuation_timing();
    const auto clock = wait_clock();
    const auto sent = clock->now();
    std::optional<int64_t> last_len;
    while (true) {
        if (field) {
            if (auto text = axm::read_full_units(field)) {
                last_len = ulen(*text);
                if (continuation::squeezed(textunits::to_utf8(*text)) == expected) {
                    logging::info("[continuation] paste undone after {}ms — the field is back to what it was",
                                  std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - sent).count());
                    return true;
                }
            }
        }
        // Checked after the read, so the field is looked at once even with no time allowed, and a
        // match found at the last moment still counts.
        if (clock->now() - sent >= t.deadline) {
            logging::warn("[continuation] after undoing the paste the field holds {} units, was {}",
                          optional_number(last_len), ulen(*before));
            return false;
        }
        clock->sleep_for(t.poll);
    }
}

ContinuationWrite write_continuation(app::AppState& state, const Contract& contract,
                                     const continuation::PreviousDictation& previous, const std::string& merged,
                                     const std::string& alone, bool revision) {
    std::shared_ptr<const keyboard::KeyboardHandle> kb;
    {
        // The shared pointer is copied under the mutex and the mutex given back at once. The
        // handle stays alive for the whole write even if the state gets another one, and the lock
        // is not held during the waits.
        std::lock_guard lock(state.keyboard_mutex);
        kb = state.keyboard;
    }
    // Nothing has been deleted at this point, so the new dictation alone is offered; the previous
    // one has not been touched.
    if (!kb) {
        logging::error("No keyboard handle — cannot paste at the caret; keeping the text on the clipboard");
        return {false, stage_for_manual_paste(alone) ? WriteOutcome::ManualPaste : WriteOutcome::HistoryOnly};
    }
    return Writer(contract, previous, merged, alone, *kb, revision).run();
}

}  // namespace finalize::pipeline
