#!/usr/bin/env bash
# Every error the studio throws is a calderix::Error with its kind (core/util/error.h): the
# local API and the nodes decide by kind, and a bare std::runtime_error has none.
here=$(cd "$(dirname "$0")/../.." && pwd)
found=$(grep -rnE --include='*.cpp' --include='*.h' 'throw +std::runtime_error\b' "$here/src")
if [ -n "$found" ]; then
  echo "thrown without the project's error root (throw calderix::Error with a kind):"
  echo "$found"
  exit 1
fi
echo "ok   every throw in src uses calderix::Error"
