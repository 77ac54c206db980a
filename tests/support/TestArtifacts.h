#pragma once

// A file a test needs (a program or module the build made, data the checkout holds), named by its path
// relative to the folder of the running test program. The build passes such relative paths, so no
// checkout's own path is compiled into a test: a test file compiles to the same object, and hits the
// same compiler-cache entry, in every clone. Answers a path that stays valid for the whole run.
const char* besideTestProgram(const char* relative);
