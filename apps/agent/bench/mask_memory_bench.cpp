// Peak memory and time of the masking routes with very large requests, through the real
// agent over HTTP on loopback. Each case runs in a fresh agent, so the peak it prints
// (VmHWM of /proc/<pid>/status after the answer) is that request's own; the resident size
// before the request is printed beside it.
//
//   /mask/text  1, 50 and 200 MB bodies: the Turkish legal corpus repeated
//   /mask/fields  100,000 untyped fields of about 40 bytes (4 MB), each a short sentence
//                 with a name and every tenth with an identity number
//   /mask/text    the same sentences as one text, one a line: what the fields would
//                 cost as one text of their size
//   /mask/fields  1,000 typed fields (AD_SOYAD)
//
// The recognizer is the tests' tiny Turkish model (a folder path), so that names are
// searched as in use; --model "" turns it off (patterns only).
//
// Usage: mask_memory_bench [--agent PATH] [--corpus PATH] [--model DIR] [--sizes 1,50,200]
//                          [--fields N] [--typed N]
#include "agent_process.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <string>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string agent = ORV_AGENT_BINARY;
  std::string corpus = ORV_BENCH_CORPUS;
  std::string model = ORV_BENCH_MODEL;
  std::vector<std::size_t> sizes_mb = {1, 50, 200};
  std::size_t fields = 100000;
  std::size_t typed = 1000;
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A value of /proc/<pid>/status in MiB ("VmHWM", "VmRSS").
double status_mib(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::strtod(line.c_str() + key.size() + 1, nullptr) / 1024.0;
  }
  return -1;
}

class Agent {
 public:
  explicit Agent(const Options& o) : process_(options(o)), token_(process_.pair_token()), client_("127.0.0.1", process_.port()) {
    client_.set_keep_alive(true);
    client_.set_read_timeout(std::chrono::seconds(3600));
    client_.set_write_timeout(std::chrono::seconds(600));
    post("/setup", R"({"password": "bellek-testi"})", false);
    if (!o.model.empty()) {
      // The model is loaded before the timed request: its load is not the request's cost.
      post("/ner/prepare", "{}");
      for (int i = 0; i < 6000; ++i) {
        auto r = client_.Get("/ner/status", {{"X-ORV-Pair", token_}});
        const auto s = nlohmann::json::parse(r->body);
        if (s["state"] == "ready") break;
        if (s["state"] == "failed") throw std::runtime_error("the model did not load: " + r->body);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }

  // Posts `body`; the answer's body. Throws on anything but 200.
  std::string post(const std::string& path, const std::string& body, bool paired = true) {
    httplib::Headers h;
    if (paired) h.emplace("X-ORV-Pair", token_);
    auto r = client_.Post(path, h, body, "application/json");
    if (!r || r->status != 200) {
      throw std::runtime_error(path + " failed: " + (r ? std::to_string(r->status) + " " + r->body.substr(0, 300) : "no answer"));
    }
    return r->body;
  }

  pid_t pid() const { return process_.pid(); }

 private:
  static orv::testing::AgentProcess::Options options(const Options& o) {
    orv::testing::AgentProcess::Options p;
    p.binary = o.agent;
    p.env["NER_MODEL_PATH"] = o.model;
    return p;
  }

  orv::testing::AgentProcess process_;
  std::string token_;
  httplib::Client client_;
};

struct Figure {
  double before_mib, peak_mib, seconds, answer_mib;
};

Figure measure(const Options& o, const std::string& path, const std::string& body) {
  Agent agent(o);
  const double before = status_mib(agent.pid(), "VmRSS");
  const auto t0 = Clock::now();
  const std::size_t answer = agent.post(path, body).size();
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  return {before, status_mib(agent.pid(), "VmHWM"), s, static_cast<double>(answer) / (1 << 20)};
}

std::vector<std::size_t> parse_sizes(const std::string& text) {
  std::vector<std::size_t> out;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ',');) out.push_back(std::stoul(part));
  return out;
}

Options parse_args(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const std::string v = argv[i + 1];
    if (k == "--agent") o.agent = v;
    else if (k == "--corpus") o.corpus = v;
    else if (k == "--model") o.model = v;
    else if (k == "--sizes") o.sizes_mb = parse_sizes(v);
    else if (k == "--fields") o.fields = std::stoul(v);
    else if (k == "--typed") o.typed = std::stoul(v);
    else throw std::runtime_error("unknown option " + k);
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) try {
  const Options o = parse_args(argc, argv);
  const std::string corpus = read_file(o.corpus);
  std::printf("recognizer: %s\n", o.model.empty() ? "off" : o.model.c_str());
  std::printf("%-34s %10s %10s %12s %12s %10s %8s\n", "request", "body MiB", "answer MiB", "before MiB", "peak MiB",
              "seconds", "peak/body");
  for (const std::size_t mb : o.sizes_mb) {
    std::string text;
    text.reserve(mb << 20);
    while (text.size() < (mb << 20)) text += corpus;
    text.resize(mb << 20);
    // Cut at a character's start: the corpus is UTF-8.
    while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
    if (!text.empty() && static_cast<unsigned char>(text.back()) >= 0xC0) text.pop_back();
    std::string body = nlohmann::json({{"text", text}}).dump();
    text.clear();
    text.shrink_to_fit();
    const double body_mib = static_cast<double>(body.size()) / (1 << 20);
    const Figure f = measure(o, "/mask/text", body);
    std::printf("%-34s %10.1f %10.1f %12.1f %12.1f %10.2f %8.1f\n",
                ("/mask/text " + std::to_string(mb) + " MB").c_str(), body_mib, f.answer_mib, f.before_mib,
                f.peak_mib, f.seconds, f.peak_mib / body_mib);
    std::fflush(stdout);
  }
  if (o.fields > 0) {
    nlohmann::json fields = nlohmann::json::object();
    std::string joined;
    const char* names[] = {"Ahmet Yılmaz", "Ayşe Kaya", "Mehmet Demir", "Zeynep Çelik", "Mustafa Şahin"};
    for (std::size_t i = 0; i < o.fields; ++i) {
      std::string v = "Müvekkil " + std::string(names[i % 5]) + " dosya " + std::to_string(i);
      if (i % 10 == 0) v += " TC " + std::to_string(10000000000ULL + i * 7919 % 89999999999ULL);
      joined += v + "\n";
      fields["f" + std::to_string(i)] = {{"value", std::move(v)}};
    }
    const std::pair<std::string, std::string> cases[] = {
        {"/mask/fields " + std::to_string(o.fields) + " untyped", nlohmann::json({{"fields", fields}}).dump()},
        {"/mask/text the fields, one a line", nlohmann::json({{"text", joined}}).dump()},
    };
    fields = nullptr;
    joined.clear();
    for (const auto& [name, body] : cases) {
      const double body_mib = static_cast<double>(body.size()) / (1 << 20);
      const Figure f = measure(o, name.starts_with("/mask/fields") ? "/mask/fields" : "/mask/text", body);
      std::printf("%-34s %10.1f %10.1f %12.1f %12.1f %10.2f %8.1f\n", name.c_str(), body_mib, f.answer_mib,
                  f.before_mib, f.peak_mib, f.seconds, f.peak_mib / body_mib);
      std::fflush(stdout);
    }
  }
  if (o.typed > 0) {
    nlohmann::ordered_json fields = nlohmann::ordered_json::object();
    for (std::size_t i = 0; i < o.typed; ++i) {
      fields["f" + std::to_string(i)] = {{"value", "Müvekkil " + std::to_string(i)}, {"type", "AD_SOYAD"}};
    }
    const std::string body = nlohmann::json({{"fields", fields}}).dump();
    const double body_mib = static_cast<double>(body.size()) / (1 << 20);
    const Figure f = measure(o, "/mask/fields", body);
    std::printf("%-34s %10.1f %10.1f %12.1f %12.1f %10.2f %8.1f\n",
                ("/mask/fields " + std::to_string(o.typed) + " typed").c_str(), body_mib, f.answer_mib, f.before_mib,
                f.peak_mib, f.seconds, f.peak_mib / body_mib);
  }
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "mask_memory_bench: %s\n", e.what());
  return 1;
}
