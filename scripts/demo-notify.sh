#!/usr/bin/env bash
# Adds a notification to the running demo's fake service: scripts/demo-notify.sh TITLE [BODY] [TYPE]
set -euo pipefail
control_port=$(cat /tmp/trelvo-demo.state)
title="${1:-Yeni görev atandı}"
body="${2:-Demo görevi size atandı.}"
type="${3:-task.assigned}"
python3 - "$control_port" "$title" "$body" "$type" <<'PY'
import json, sys, urllib.request
port, title, body, kind = sys.argv[1:]
data = json.dumps({"type": kind, "title": title, "body": body, "url": "/tasks/7"}).encode()
request = urllib.request.Request(f"http://127.0.0.1:{port}/control/notifications", data=data,
                                 headers={"Content-Type": "application/json"}, method="POST")
print(urllib.request.urlopen(request).read().decode())
PY
