// The boundary's values as the front-end sees them: their type descriptions and catalogue, their JSON writers and
// readers, and the declaration from which each record's and enumeration's writer, reader and description come.
// It sits below every area, so that each owner declares its records next to them.
#pragma once

#include "boundary/declare.hpp"
#include "boundary/read.hpp"
#include "boundary/types.hpp"
#include "boundary/write.hpp"
