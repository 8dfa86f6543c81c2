# Sourced by scripts: nginx on 127.0.0.1 and a free port, unprivileged, everything under one folder.
#   nginx_start WORK [HTTP_LINES] [SERVER_LINES]   serves WORK/www; sets nginx_pid and nginx_port
#   nginx_stop                                     (also safe when nothing was started)
# WORK and WORK/www must be readable by nginx's workers (they drop to another user under root).
nginx_pid=""
nginx_port=""
nginx_start() {
  local work=$1 http_lines=${2:-} server_lines=${3:-}
  mkdir -p "$work/www" "$work/logs" "$work/tmp"
  nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
  cat > "$work/nginx.conf" <<CONF
daemon off;
worker_processes 2;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $work/tmp;
  proxy_temp_path $work/tmp;
  fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp;
  scgi_temp_path $work/tmp;
  sendfile on;
  $http_lines
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
    $server_lines
  }
}
CONF
  nginx -c "$work/nginx.conf" -p "$work" &
  nginx_pid=$!
  local _
  for _ in $(seq 1 50); do
    curl -s -o /dev/null "http://127.0.0.1:$nginx_port/" && return 0
    sleep 0.1
  done
  echo "nginx did not answer on 127.0.0.1:$nginx_port" >&2
  return 1
}
nginx_stop() {
  if [ -n "$nginx_pid" ] && kill -0 "$nginx_pid" 2>/dev/null; then kill "$nginx_pid"; wait "$nginx_pid" 2>/dev/null || true; fi
  nginx_pid=""
}
