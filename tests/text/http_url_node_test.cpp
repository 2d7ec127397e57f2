// Differential check: every input of the corpus gets the same verdict ("parses as an http or
// https URL") from parse_http_url and from Node's WHATWG URL class, and the same serialisation
// when both accept it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "text/http_url.hpp"
#include "text/quoted.hpp"
#include "text/sha256.hpp"

namespace qm::text {
namespace {

namespace fs = std::filesystem;

void append_code_point(std::string& out, unsigned long cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string unescape(const std::string& line) {
  std::string out;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '\\' || i + 1 == line.size()) {
      out += line[i];
      continue;
    }
    const char kind = line[++i];
    switch (kind) {
      case '\\':
        out += '\\';
        break;
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 's':
        out += ' ';
        break;
      case 'e':
        break;
      case 'x':
        out += static_cast<char>(std::stoul(line.substr(i + 1, 2), nullptr, 16));
        i += 2;
        break;
      case 'u': {
        const std::size_t close = line.find('}', i);
        append_code_point(out, std::stoul(line.substr(i + 2, close - i - 2), nullptr, 16));
        i = close;
        break;
      }
      default:
        ADD_FAILURE() << "unknown escape in corpus line: " << line;
    }
  }
  return out;
}

struct Corpus {
  std::vector<std::string> inputs;     // compared with Node
  std::vector<std::string> must_fail;  // Node accepts these against the Standard
};

Corpus read_corpus(const fs::path& path) {
  std::ifstream file(path);
  Corpus corpus;
  std::vector<std::string>& inputs = corpus.inputs;
  std::vector<std::string> templates;
  std::string line;
  while (std::getline(file, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '!') {
      corpus.must_fail.push_back(unescape(line.substr(1)));
      continue;
    }
    if (line.rfind("@template ", 0) == 0) {
      templates.push_back(unescape(line.substr(10)));
    } else if (line.rfind("@host ", 0) == 0) {
      const std::string host = unescape(line.substr(6));
      for (const std::string& form : templates) {
        std::string input = form;
        input.replace(input.find("{}"), 2, host);
        inputs.push_back(std::move(input));
      }
    } else {
      inputs.push_back(unescape(line));
    }
  }
  return corpus;
}

std::string run_and_capture(const std::string& command, int& status) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    status = -1;
    return output;
  }
  char buffer[4096];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
  status = ::pclose(pipe);
  return output;
}

constexpr const char* kNodeScript = R"JS(
const fs = require('fs');
const lines = fs.readFileSync(process.argv[2], 'utf8').split('\n').filter((l) => l.length > 0);
const out = lines.map((line) => {
  const input = Buffer.from(line.slice(1), 'hex').toString('utf8');
  try {
    const url = new URL(input);
    return (url.protocol === 'http:' || url.protocol === 'https:') ? '1 ' + url.href : '0';
  } catch (e) {
    return '0';
  }
});
process.stdout.write(out.join('\n') + '\n');
)JS";

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "qm-url-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(HttpUrlNodeTest, AgreesWithNodeOnEveryCorpusInput) {
  const char* source_dir = std::getenv("QM_SOURCE_DIR");
  ASSERT_NE(source_dir, nullptr) << "QM_SOURCE_DIR is not set";
  const Corpus corpus = read_corpus(fs::path(source_dir) / "tests/text/http_url_corpus.txt");
  const std::vector<std::string>& inputs = corpus.inputs;
  ASSERT_GT(inputs.size(), 300U) << "corpus missing or short";
  for (const std::string& input : corpus.must_fail) {
    EXPECT_FALSE(parse_http_url(input).has_value()) << quoted_text(input);
  }

  int status = 0;
  run_and_capture("node --version 2>/dev/null", status);
  ASSERT_EQ(status, 0) << "this test needs Node.js: `node` was not found on PATH";

  TempFolder folder;
  {
    std::ofstream script(folder.path() / "verdicts.js");
    script << kNodeScript;
    std::ofstream list(folder.path() / "inputs.txt");
    for (const std::string& input : inputs) {
      list << 'x' << to_hex_lower({reinterpret_cast<const std::uint8_t*>(input.data()), input.size()})
           << '\n';
    }
  }
  const std::string output = run_and_capture("node '" + (folder.path() / "verdicts.js").string() + "' '" +
                                                 (folder.path() / "inputs.txt").string() + "'",
                                             status);
  ASSERT_EQ(status, 0) << "node failed: " << output;

  std::vector<std::string> node_lines;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) node_lines.push_back(line);
  ASSERT_EQ(node_lines.size(), inputs.size());

  std::ostringstream differences;
  int count = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const auto ours = parse_http_url(inputs[i]);
    const std::string our_line = ours.has_value() ? "1 " + ours->href() : "0";
    if (our_line != node_lines[i]) {
      ++count;
      differences << "  " << quoted_text(inputs[i]) << ": node " << quoted_text(node_lines[i]) << ", ours "
                  << quoted_text(our_line) << (ours.has_value() ? "" : " (" + ours.error() + ")") << '\n';
    }
  }
  EXPECT_EQ(count, 0) << count << " of " << inputs.size() << " inputs differ:\n" << differences.str();
}

}  // namespace
}  // namespace qm::text
