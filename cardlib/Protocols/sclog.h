#pragma once
// Logging of the secure-channel controllers that have not yet moved to
// Common/trace.h (the protocol sources use it already). Lines never carry
// keys, counters, nonces, passwords or plain card data: only step names,
// lengths, status words and result codes.

#include "logger.h"

constexpr uint64_t SC_LOG_DETAIL = MW_LOG_DETAIL;
constexpr uint64_t SC_LOG_PROTOCOL_CONTROLLER = MW_LOG_PROTOCOL_CONTROLLER;
constexpr uint64_t SC_LOG_PROTOCOL = MW_LOG_PROTOCOL;
constexpr uint64_t SC_LOG_SECURE_MESSAGING = MW_LOG_SECURE_MESSAGING;

#define SC_LOG(category, ...) MW_LoggerC::logf(__func__, __FILE__, __LINE__, (category) | MW_LOG_INFO, __VA_ARGS__)
#define SC_LOG_ERR(category, ...) MW_LoggerC::logf(__func__, __FILE__, __LINE__, (category) | MW_LOG_ERROR, __VA_ARGS__)
