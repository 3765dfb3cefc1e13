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
// and answers each with one line ({"ok":…}). It ends at the end of its input.
#include <nlohmann/json.hpp>

#include <fstream>
#include <iostream>
#include <string>

#include "support/fake_platform.h"

using Json = nlohmann::json;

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
