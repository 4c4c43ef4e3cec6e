// The session record the dictation pipeline hands over, and its upload queue; they live with the service client.
#pragma once

#include "api/api.hpp"
