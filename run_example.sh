#!/usr/bin/env bash
# The main job: install the module into build/venv and price a hotel's price table.
set -euo pipefail
cd "$(dirname "$0")"
if ! pkg-config --exists icu-uc icu-i18n 2>/dev/null; then
  sudo_cmd=""; [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -q && DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -q pkg-config libicu-dev
fi
python3 -m venv build/venv
build/venv/bin/python -m pip install -q .
exec build/venv/bin/python examples/price_table.py "$@"
