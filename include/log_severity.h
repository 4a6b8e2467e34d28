/* Severities of the message logger's lines (messageSeverityLevel): one list
 * for the logger, its client library and every program that logs. */
#ifndef PLOSK_LOG_SEVERITY_H
#define PLOSK_LOG_SEVERITY_H

enum messageSeverityLevel {
  MSG_S_TEST = 1,
  MSG_S_DEBUG = 2,
  MSG_S_INFORMATION = 3,
  MSG_S_WARNING = 4,
  MSG_S_ERROR = 5,
  MSG_S_ALARM = 6,
  MSG_S_FAULT = 7,
  MSG_S_FAILURE = 8,
  MSG_S_CATASTROPHE = 9
};

#endif
