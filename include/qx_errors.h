// The texts of the QX error codes (facility 1 of a QX status word), shared by
// libqx and the spectrum access package, which both report them.
#pragma once

#include <cstdint>

inline constexpr int32_t kQXerrorCount = 29;

inline constexpr const char* kQXerrorTexts[kQXerrorCount] = {
    "QX unspecified error",
    "QX not yet implemented",
    "QX no suitable resource claimed ",
    "QX name or pattern too long",
    "QX register not known",
    "QX experiment already connected",
    "QX cant open experiment file",
    "QX cant memorymap experiment file",
    "QX no experiment connected",
    "QX apparatus already attached",
    "QX cant open apparatus file",
    "QX error parsing apparatus file",
    "QX some resources still claimed",
    "QX cant claim all resources",
    "QX cant free all resources",
    "QX apparatus file punctuation expected",
    "QX apparatus file number expected",
    "QX apparatus file string expected",
    "QX apparatus file keyword expected",
    "QX apparatus file invalid character",
    "QX apparatus file premature EOF",
    "QX cant create RPC client",
    "QX too many resources",
    "QX capability file already exists",
    "QX cant open capability file",
    "QX cant initialise capability file",
    "QX cant access experiment directory",
    "QX cant cant delete capability file",
    "QX no reply from ping attempt",
};
