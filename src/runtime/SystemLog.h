#pragma once

#include <string>

// Where the logger's lines go besides the console: the platform's system log. One sink per logger;
// the logger writes to it from its own thread only.
class SystemLogSink
{
public:
    virtual ~SystemLogSink() = default;
    // Writes one line at a logger level (0 fatal .. 4 debug).
    virtual void write(int level, const char* text) = 0;
};

// The system log over syslog(3), with the logger's name as the ident. syslog's ident is process-wide,
// which matches the one logger a process has.
class SyslogSink : public SystemLogSink
{
public:
    explicit SyslogSink(const char* ident);
    ~SyslogSink() override;
    SyslogSink(const SyslogSink&) = delete;
    SyslogSink& operator=(const SyslogSink&) = delete;

    void write(int level, const char* text) override;

    // The syslog priority for a logger level, by the system-log type each level is written with:
    // fatal and error are faults (critical), warnings errors, then info and debug; levels beyond
    // debug count as debug.
    static int priorityFor(int level);

private:
    std::string m_ident; // openlog keeps the pointer, so the text lives as long as the sink
};
