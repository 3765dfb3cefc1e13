// The fake platform as a program of its own, for the browser tests: listens
// on loopback, writes its CA to the file named by the first argument, prints
// {"origin":...} on one line, then takes one JSON command per line:
//   {"add_account":{"email":"a@example.com","password":"pw","verified":true}}
//   {"add_device":{"email":"a@example.com","name":"Old iMac"}}
//   {"devices":"a@example.com"}                   -> {"devices":[{id,name},…]}
//   {"dictation_text":"Words heard."}             what the next dictations hear
//   {"add_learned":{"email":…,"id":"l1","word":"Tallinn","misheard_as":"tallin","count":3}}
//   {"learned":"a@example.com"}                   -> [{id,word},…]
//   {"instructions":"a@example.com"}              -> [{id,text},…]
//   {"meetings":true}     -> [{id,chunks:["mic/0",…],chunk_requests:{"mic/0":1,…},ends,ended,deleted},…]
//   {"meetings_result":{…}}                       what every ended meeting answers ("status":"done")
//   {"meeting_faults":{"kind":"chunk","status":503,"code":"busy","count":3}}
//   {"meeting_delay_ms":200}                      every real meetings answer that late
//   {"helper_suggest":{"status":200,"body":{…} or "text","delay_ms":0}}
//                                                 what the live helper's suggest route answers
//   {"helper_suggest_requests":true}              -> [the request bodies as JSON, in order]
//   {"practice":{"method":"GET","path":"/v1/practice/hub","replies":[{"status":200,"json":{…}},…]}}
//                                                 what that route answers: one reply per request, the last
//                                                 one from then on ("text" instead of "json": a raw body;
//                                                 "delay_ms" holds a reply back)
//   {"practice_requests":true}  -> [{method,target,json (the body as JSON, or null),bytes,headers:{X-…}},…]
//   {"listening_sample":{"id":"s1","route":"direct"|"absolute"|"relative"|"nowhere","ms":400}}
//                                                 serves that sample's audio (a 440 Hz WAV of ms), directly or
//                                                 through a redirect (absolute: to a second loopback host)
//   {"thoughts":"a@example.com"}                  -> [{id,title,content,target_language,inputs},…]
//   {"add_thought":{"email":…,"text":…}}          -> the new thought's id
//   {"app_groups":"a@example.com"}                -> the stored group list
//   {"sync_doc":"a@example.com"}                  -> the account's synced settings text, or null
//   {"set_sync_doc":{"email":…,"doc":"text"}}     stores that text as the account's synced settings
// and answers each with one line ({"ok":…}). It ends at the end of its input.
#include <nlohmann/json.hpp>

#include <fstream>
#include <iostream>
#include <string>

#include "support/fake_platform.h"

using Json = nlohmann::json;

namespace {

using testsupport::FakePlatform;
using testsupport::ServerResponse;

ServerResponse scripted_reply(const Json& a) {
    ServerResponse reply = a.contains("text") ? ServerResponse::text(a["text"].get<std::string>(), a.value("status", 200))
                                              : ServerResponse::json(a.value("json", Json(nullptr)).dump(),
                                                                     a.value("status", 200));
    if (a.contains("location")) reply.headers.emplace_back("Location", a["location"].get<std::string>());
    reply.delay = std::chrono::milliseconds(a.value("delay_ms", 0));
    return reply;
}

// The practice and writing lines; false for a line that is none of them.
bool practice_line(FakePlatform& platform, const Json& in, Json& out) {
    if (in.contains("practice")) {
        const Json& a = in["practice"];
        std::deque<ServerResponse> replies;
        for (const auto& r : a.at("replies")) replies.push_back(scripted_reply(r));
        platform.script_practice(a.at("method"), a.at("path"), std::move(replies));
        out["ok"] = true;
    } else if (in.contains("practice_requests")) {
        Json list = Json::array();
        for (const auto& r : platform.practice_requests()) {
            Json headers = Json::object();
            for (const auto& [name, value] : r.headers)
                if (name.size() >= 2 && (name[0] == 'X' || name[0] == 'x') && name[1] == '-') headers[name] = value;
            list.push_back({{"method", r.method}, {"target", r.target},
                            {"json", Json::parse(r.body, nullptr, false, true).is_discarded()
                                         ? Json(nullptr) : Json::parse(r.body, nullptr, false, true)},
                            {"bytes", r.body.size()}, {"headers", headers}});
        }
        out["ok"] = list;
    } else if (in.contains("listening_sample")) {
        const Json& a = in["listening_sample"];
        const std::string route = a.value("route", "direct");
        const auto how = route == "absolute"   ? FakePlatform::SampleRoute::OtherHost
                         : route == "relative" ? FakePlatform::SampleRoute::SamePlatform
                         : route == "nowhere"  ? FakePlatform::SampleRoute::NoLocation
                                               : FakePlatform::SampleRoute::Direct;
        platform.set_listening_sample(a.at("id"), how, FakePlatform::tone_wav(a.value("ms", 400)));
        out["ok"] = true;
    } else if (in.contains("thoughts")) {
        Json list = Json::array();
        for (const auto& t : platform.thoughts(in["thoughts"]))
            list.push_back({{"id", t.id}, {"title", t.title}, {"content", t.content},
                            {"target_language", t.target_language}, {"inputs", t.inputs}});
        out["ok"] = list;
    } else if (in.contains("add_thought")) {
        const Json& a = in["add_thought"];
        out["ok"] = platform.add_thought(a.at("email"), a.at("text"));
    } else if (in.contains("app_groups")) {
        out["ok"] = platform.app_groups(in["app_groups"]);
    } else {
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: fake-platform-server CA_FILE\n";
        return 2;
    }
    testsupport::FakePlatform platform;
    {
        std::ofstream ca(argv[1]);
        ca << platform.server().ca_pem();
    }
    std::cout << Json{{"origin", platform.server().origin()}}.dump() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.empty()) continue;
        Json in, out;
        try {
            in = Json::parse(line);
            if (in.contains("add_account")) {
                const Json& a = in["add_account"];
                platform.add_account(a.at("email"), a.at("password"), a.value("verified", true));
                out["ok"] = true;
            } else if (in.contains("add_device")) {
                const Json& a = in["add_device"];
                out["ok"] = platform.add_device(a.at("email"), a.at("name"));
            } else if (in.contains("devices")) {
                Json list = Json::array();
                for (const auto& d : platform.devices(in["devices"])) list.push_back({{"id", d.id}, {"name", d.name}});
                out["ok"] = list;
            } else if (in.contains("add_learned")) {
                const Json& a = in["add_learned"];
                testsupport::FakePlatform::LearnedWord w;
                w.id = a.at("id");
                w.word = a.at("word");
                if (a.contains("misheard_as") && a["misheard_as"].is_string()) w.misheard_as = a["misheard_as"];
                if (a.contains("count")) w.count = a["count"].get<std::uint32_t>();
                platform.add_learned(a.at("email"), std::move(w));
                out["ok"] = true;
            } else if (in.contains("learned")) {
                Json list = Json::array();
                for (const auto& w : platform.learned(in["learned"])) list.push_back({{"id", w.id}, {"word", w.word}});
                out["ok"] = list;
            } else if (in.contains("instructions")) {
                Json list = Json::array();
                for (const auto& i : platform.instructions(in["instructions"]))
                    list.push_back({{"id", i.id}, {"text", i.text}});
                out["ok"] = list;
            } else if (in.contains("meetings")) {
                Json list = Json::array();
                for (const auto& m : platform.meetings()) {
                    Json chunks = Json::array();
                    for (const auto& c : m.chunks) chunks.push_back(c.source + "/" + std::to_string(c.seq));
                    list.push_back({{"id", m.id}, {"chunks", chunks}, {"chunk_requests", m.chunk_requests},
                                    {"ends", m.ends}, {"ended", m.ended}, {"deleted", m.deleted}});
                }
                out["ok"] = list;
            } else if (in.contains("meetings_result")) {
                platform.set_meetings_result(in["meetings_result"]);
                out["ok"] = true;
            } else if (in.contains("meeting_faults")) {
                const Json& a = in["meeting_faults"];
                std::deque<testsupport::ServerResponse> replies(
                    a.value("count", 1), testsupport::FakePlatform::meeting_error(a.at("status"), a.value("code", "")));
                platform.meeting_faults(a.at("kind"), std::move(replies));
                out["ok"] = true;
            } else if (in.contains("meeting_delay_ms")) {
                platform.set_meeting_delay(std::chrono::milliseconds(in["meeting_delay_ms"].get<int>()));
                out["ok"] = true;
            } else if (in.contains("helper_suggest")) {
                const Json& a = in["helper_suggest"];
                const Json& body = a.contains("body") ? a["body"] : Json::object();
                platform.set_helper_suggest_reply(a.value("status", 200), body.is_string() ? body.get<std::string>()
                                                                                             : body.dump());
                platform.set_helper_suggest_delay(std::chrono::milliseconds(a.value("delay_ms", 0)));
                out["ok"] = true;
            } else if (in.contains("helper_suggest_requests")) {
                Json list = Json::array();
                for (const auto& r : platform.helper_suggest_requests()) list.push_back(r.json);
                out["ok"] = list;
            } else if (practice_line(platform, in, out)) {
            } else if (in.contains("sync_doc")) {
                const auto doc = platform.sync_doc(in["sync_doc"]);
                out["ok"] = doc ? Json(*doc) : Json(nullptr);
            } else if (in.contains("set_sync_doc")) {
                const Json& a = in["set_sync_doc"];
                platform.set_sync_doc(a.at("email"), a.at("doc"));
                out["ok"] = true;
            } else if (in.contains("dictation_text")) {
                const std::string text = in["dictation_text"];
                platform.script_dictation([&](auto& d) { d.text = text; });
                out["ok"] = true;
            } else {
                out["err"] = "unknown command";
            }
        } catch (const std::exception& e) {
            out["err"] = e.what();
        }
        std::cout << out.dump() << std::endl;
    }
    return 0;
}
