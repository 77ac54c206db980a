/*
 * Passes log lines to syslog, opened when the sink is built and closed when it is destroyed; text
 * travels as an argument, so percent signs in it stay literal.
 */
#include "runtime/SystemLog.h"

#include <syslog.h>

SyslogSink::SyslogSink(const char* ident) : m_ident(ident != nullptr ? ident : "")
{
    openlog(m_ident.c_str(), LOG_PID, LOG_USER);
}

SyslogSink::~SyslogSink()
{
    closelog();
}

void SyslogSink::write(int level, const char* text)
{
    syslog(priorityFor(level), "%s", text != nullptr ? text : "");
}

int SyslogSink::priorityFor(int level)
{
    if (level <= 1)
    {
        return LOG_CRIT;
    }
    switch (level)
    {
    case 2:
        return LOG_ERR;
    case 3:
        return LOG_INFO;
    default:
        return LOG_DEBUG;
    }
}
