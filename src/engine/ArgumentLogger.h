#pragma once

#include <string>

// Debug lines of the documents handed to the engine, for the classes that VOCADE_LOG_ARGS_CLASSES
// selects. The list is set once by the library's load code; the checks may run on any thread.
namespace ArgumentLogger {

// The class list as the environment gives it; it is upper-cased here. Empty switches logging off.
void setClassList(const std::string& list);
std::string getClassList();

} // namespace ArgumentLogger

// False for an empty list; true for exactly "[*]"; otherwise whether "[CLASSNAME]" (upper case)
// occurs in the list.
bool shouldLogArgumentsForClass(const char* className);

// One debug line, tag "LogArg", with the document's secrets masked, when the class is selected.
void logArguments(const char* functionText, const char* className, const char* jsonText);
