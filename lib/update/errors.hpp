#pragma once
// Errors of the self-update.

#include "core/exception.hpp"

namespace qv::update {

// A download location answered, but not with the file: a status other than 200.
QV_DECLARE_EXCEPTION(DownloadError, qv::Exception);

// An update found at start-up too late to be handed over within the start: it
// is taken up once the program runs.
QV_DECLARE_EXCEPTION(UpdatePutOff, qv::Exception);

}  // namespace qv::update
