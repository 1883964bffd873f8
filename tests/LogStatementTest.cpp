// Every log statement of the registry reports its own method and source
// line: the line named in the prefix lies within the statement that writes
// the message, and no two statements report the same line.
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "support/RegistryFixture.h"

#ifndef CALLBACKMANAGER_LIBRARY_SOURCE
#error "CALLBACKMANAGER_LIBRARY_SOURCE must name the registry's source file"
#endif

namespace testsupport {
namespace {

// The source file's lines, first at index 1.
std::vector<std::string> sourceLines() {
  std::vector<std::string> lines(1);
  std::ifstream in(CALLBACKMANAGER_LIBRARY_SOURCE);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The text of the CBM_LOG statement that spans `line`, or "" if none does.
std::string statementAt(const std::vector<std::string>& source, int line) {
  if (line <= 0 || line >= static_cast<int>(source.size())) return "";
  int start = line;
  while (start > 0 && source[start].find("CBM_LOG(") == std::string::npos) {
    if (start < line && source[start].find(';') != std::string::npos) return "";
    --start;
  }
  if (start == 0) return "";
  std::string text;
  for (int i = start; i < static_cast<int>(source.size()); ++i) {
    text += source[i];
    if (source[i].find(");") != std::string::npos) return i >= line ? text : "";
  }
  return "";
}

TEST_F(RegistryTest, EachStatementReportsItsOwnSourceLine) {
  // Trigger every statement once, each with its message's fixed words.
  manager.addClient(1, makeProbe());
  manager.addClient(3, Handle());
  manager.addCallbackObject(1, 10, 5);  // 10 Orphaned on 5 once withdrawn from 6
  manager.addCallbackObject(1, 10, 6);
  manager.removeCallbackObject(1, 10, 6);
  manager.addClient(2, makeProbe());
  manager.addCallbackObject(2, 20, 5);  // 20 names a removed PID
  manager.removeClient(2);
  manager.addCallbackObject(3, 30, 7);  // 30 names a null handler
  takeLines();

  struct Statement {
    const char* method;
    const char* words;  // as they stand in the source
  };
  const Statement statements[] = {
      {"removeClient", "that is trying to remove does not exist!"},
      {"addCallbackObject", "was not found in handler map!"},
      {"removeCallbackObject", "was not found in handler map!"},
      {"removeCallbackObject", "was not found in map!"},
      {"removeCallbackObject", "was not found in <eType,ID list> map!"},
      {"findCallbackHandlers", "No callback object is registered"},
      {"findCallbackHandlers", "Cannot find PID corresponding"},
      {"findCallbackHandlers", "Cannot find callback handler corresponding"},
      {"getCallbackHandler", "Cannot find PID corresponding"},
      {"getCallbackHandler", "Cannot find callback handler corresponding"},
      {"getCallbackHandler", "Received handler is NULL!!?"},
  };
  Handle handler;
  CallbackHandlerSet found;
  manager.removeClient(99);
  manager.addCallbackObject(99, 1, 1);
  manager.removeCallbackObject(99, 1, 1);
  manager.removeCallbackObject(1, 11, 5);  // not bound, then not listed
  manager.findCallbackHandlers(8, found);
  manager.findCallbackHandlers(5, found);  // 10 unbound, 20 without client
  manager.getCallbackHandler(11, handler);
  manager.getCallbackHandler(20, handler);
  manager.getCallbackHandler(30, handler);
  const auto lines = takeLines();
  ASSERT_EQ(lines.size(), std::size(statements));

  const auto source = sourceLines();
  ASSERT_GT(source.size(), 1u) << "cannot read " << CALLBACKMANAGER_LIBRARY_SOURCE;
  std::set<int> reported;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_EQ(lines[i].method, statements[i].method);
    const std::string statement = statementAt(source, lines[i].line);
    EXPECT_NE(statement.find(statements[i].words), std::string::npos)
        << "line " << lines[i].line << " is not within the statement that writes the message";
    reported.insert(lines[i].line);
  }
  EXPECT_EQ(reported.size(), lines.size()) << "two statements report one line";
}

}  // namespace
}  // namespace testsupport
