# The TLS test world, a library for end-to-end scripts (tls_world.sh is the test of the world itself).
# Source it after lib.sh, once e2e_begin has run (it needs T and the helpers of lib.sh):
#
#   source "$(dirname "$0")/lib.sh"; e2e_begin "$@"; source "$(dirname "$0")/lib-tls.sh"
#   start_world; tls_world
#
# tls_world makes a test authority and certificates, trusts the authority in a copy of /etc/ssl/certs bound
# over the real one, binds a hosts file over /etc/hosts and starts nginx. The binds are made in the test's
# private mount namespace (scripts/private-net.sh) and go with it: nothing outside the test sees them.
#
# What nginx serves (the files are under $TLS_WWW; every Location it sends is as written here):
#   https://files.tarnwick.test/ (127.0.0.71:443 and [::1]:443; the certificate names the host and ::1)
#     /                        root.mp3, for an address with no path
#     /music/track.mp3         a few MB of random bytes
#     /real/song.mp3, /real/A.mp3   where the redirects below lead
#     /code/{301,302,303,307,308}   each code to "/real/song.mp3"
#                              (nginx marks every redirect "Content-Type: text/html")
#     /abs/song.mp3            302 to "https://files.tarnwick.test/real/song.mp3"
#     /rel/song.mp3            302 to "../real/song.mp3" (relative to the path)
#     /scheme-relative/song.mp3  302 to "//files.tarnwick.test/real/song.mp3"
#     /to-plain/song.mp3       302 to "http://files.tarnwick.test:8080/real/song.mp3"
#     /to-plain-301/song.mp3   301 to the same
#     /to-ftp/song.mp3         302 to "ftp://files.tarnwick.test/real/song.mp3" (not to be followed)
#     /empty-location/song.mp3  302 with an empty Location (nginx sends no 3xx without one)
#     /loop/a, /loop/b         302 to each other, for ever
#     /hop/N                   302 to /hop/N+1 for N < 10, /hop/10 to /real/song.mp3: from /hop/1 ten
#                              redirects reach the file, from /hop/0 eleven are too many
#     /big/...                 whatever tls_big_file wrote there
#   http://files.tarnwick.test/ (127.0.0.71:80)   301 to https://$host$request_uri, for every path
#   http://files.tarnwick.test:8080/ and http://[::1]:8080/   the same folder over plain http, and
#     /to-https/song.mp3       302 to "https://files.tarnwick.test/real/song.mp3"
#   https://other.tarnwick.test/ (127.0.0.71 under another name: the certificate does not name it)
#   https://self.tarnwick.test/ (127.0.0.72:443)  the same folder under a self-signed certificate
# and, started by tls_start_gated, https://big.tarnwick.test/ (127.0.0.73:443): one file that stands still
# at given counts (gatedfile.py), under the authority's certificate.
# nginx's access log ($T/nginx-access.log) has a line for each request, with the request line as it arrived:
# "PORT REQUEST-LINE STATUS HOST-LINE"; tls_logged looks one up.

TLS_HOST=files.tarnwick.test
TLS_OTHER_HOST=other.tarnwick.test
TLS_SELF_HOST=self.tarnwick.test
TLS_BIG_HOST=big.tarnwick.test
TLS_ADDR=127.0.0.71
TLS_SELF_ADDR=127.0.0.72
TLS_BIG_ADDR=127.0.0.73
TLS_PLAIN_PORT=8080
TLS_DIR=$T/tls
TLS_WWW=$T/www

# The whole world: certificates, trust, names, files and nginx.
tls_world()
{
  PATH=$PATH:/usr/sbin
  need openssl nginx
  tls_check_private
  mkdir -p "$TLS_DIR" "$TLS_WWW"/{music,real,big}
  tls_make_certificates
  tls_trust_authority
  tls_bind_hosts
  tls_make_files
  tls_start_nginx
}

# Binding over /etc is only ever done in a private mount namespace: one made by scripts/private-net.sh, whose
# root no longer passes mounts to the host.
tls_check_private()
{
  [ "${TARNWICK_IN_PRIVATE_NET:-}" = 1 ] || fail "the TLS world needs the private namespaces of scripts/private-net.sh"
  [ "$(findmnt -n -o PROPAGATION /)" = private ] || fail "/ is not private in this mount namespace"
}

# An EC authority, a certificate it signs for files.tarnwick.test (and ::1, and big.tarnwick.test), and a
# self-signed one for self.tarnwick.test. Valid from now for two days.
tls_make_certificates()
{
  local d=$TLS_DIR ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
  openssl req -x509 "${ec[@]}" -keyout "$d/ca.key" -out "$d/ca.pem" -days 2 -subj "/CN=Tarnwick Test Authority" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>>"$d/openssl.log"
  openssl req -new "${ec[@]}" -keyout "$d/files.key" -out "$d/files.csr" -subj "/CN=$TLS_HOST" 2>>"$d/openssl.log"
  printf '%s\n' "subjectAltName=DNS:$TLS_HOST,DNS:$TLS_BIG_HOST,IP:::1" "basicConstraints=CA:FALSE" \
    "keyUsage=critical,digitalSignature" "extendedKeyUsage=serverAuth" >"$d/files.ext"
  openssl x509 -req -in "$d/files.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial -days 2 \
    -extfile "$d/files.ext" -out "$d/files.pem" 2>>"$d/openssl.log"
  openssl req -x509 "${ec[@]}" -keyout "$d/self.key" -out "$d/self.pem" -days 2 -subj "/CN=$TLS_SELF_HOST" \
    -addext "subjectAltName=DNS:$TLS_SELF_HOST" 2>>"$d/openssl.log"
}

# A copy of the system's trust store with the authority added, both as a hashed file (what Qt's OpenSSL
# backend looks up) and at the end of the bundle (what curl reads), bound over /etc/ssl/certs.
tls_trust_authority()
{
  local certs=$TLS_DIR/certs
  cp -a /etc/ssl/certs "$certs"
  cp "$TLS_DIR/ca.pem" "$certs/tarnwick-test-authority.pem"
  cat "$TLS_DIR/ca.pem" >>"$certs/ca-certificates.crt"
  openssl rehash "$certs" 2>>"$TLS_DIR/openssl.log" || true # it complains of the bundle, which is no single cert
  [ -e "$certs/$(openssl x509 -noout -subject_hash -in "$TLS_DIR/ca.pem").0" ] || fail "the authority was not hashed"
  mount --bind "$certs" /etc/ssl/certs
}

# The test hosts by name. files.tarnwick.test has an IPv4 address only, so that a client never tries ::1 for
# it first.
tls_bind_hosts()
{
  printf '%s\n' "127.0.0.1 localhost" "::1 localhost ip6-localhost ip6-loopback" \
    "$TLS_ADDR $TLS_HOST $TLS_OTHER_HOST" "$TLS_SELF_ADDR $TLS_SELF_HOST" "$TLS_BIG_ADDR $TLS_BIG_HOST" \
    >"$TLS_DIR/hosts"
  mount --bind "$TLS_DIR/hosts" /etc/hosts
}

tls_make_files()
{
  random_file "$TLS_WWW/root.mp3" 100000
  random_file "$TLS_WWW/music/track.mp3" 3000000
  random_file "$TLS_WWW/real/song.mp3" 300000
  random_file "$TLS_WWW/real/A.mp3" 1000
}

tls_nginx_config()
{
  local redirects="" i
  for i in 301 302 303 307 308; do
    redirects+="    location = /code/$i { return $i /real/song.mp3; }"$'\n'
  done
  for i in 0 1 2 3 4 5 6 7 8 9; do
    redirects+="    location = /hop/$i { return 302 /hop/$((i + 1)); }"$'\n'
  done
  redirects+="    location = /hop/10 { return 302 /real/song.mp3; }"
  cat <<EOF
daemon off;
user root;
worker_processes 1;
pid $TLS_DIR/nginx.pid;
error_log $T/nginx-error.log;
events { worker_connections 64; }
http {
  log_format lines '\$server_port \$request \$status \$http_host';
  access_log $T/nginx-access.log lines;
  client_body_temp_path $TLS_DIR/temp/body;
  proxy_temp_path $TLS_DIR/temp/proxy;
  fastcgi_temp_path $TLS_DIR/temp/fastcgi;
  types { audio/mpeg mp3; text/html html; }
  default_type application/octet-stream;
  # Locations as written: "/real/song.mp3" stays relative instead of becoming https://host/real/song.mp3.
  absolute_redirect off;
  server_tokens off;
  ssl_protocols TLSv1.2 TLSv1.3;

  server {
    listen $TLS_ADDR:443 ssl;
    listen [::1]:443 ssl;
    server_name $TLS_HOST $TLS_OTHER_HOST;
    ssl_certificate $TLS_DIR/files.pem;
    ssl_certificate_key $TLS_DIR/files.key;
    root $TLS_WWW;
    location = / { try_files /root.mp3 =404; }
    location = /abs/song.mp3 { return 302 https://$TLS_HOST/real/song.mp3; }
    location = /rel/song.mp3 { return 302 ../real/song.mp3; }
    location = /scheme-relative/song.mp3 { return 302 //$TLS_HOST/real/song.mp3; }
    location = /to-plain/song.mp3 { return 302 http://$TLS_HOST:$TLS_PLAIN_PORT/real/song.mp3; }
    location = /to-plain-301/song.mp3 { return 301 http://$TLS_HOST:$TLS_PLAIN_PORT/real/song.mp3; }
    location = /to-ftp/song.mp3 { return 302 ftp://$TLS_HOST/real/song.mp3; }
    location = /empty-location/song.mp3 { return 302 ""; }
    location = /loop/a { return 302 /loop/b; }
    location = /loop/b { return 302 /loop/a; }
$redirects
  }

  server {
    listen $TLS_ADDR:80;
    server_name $TLS_HOST;
    return 301 https://\$host\$request_uri;
  }

  server {
    listen $TLS_ADDR:$TLS_PLAIN_PORT;
    listen [::1]:$TLS_PLAIN_PORT;
    root $TLS_WWW;
    location = /to-https/song.mp3 { return 302 https://$TLS_HOST/real/song.mp3; }
  }

  server {
    listen $TLS_SELF_ADDR:443 ssl;
    server_name $TLS_SELF_HOST;
    ssl_certificate $TLS_DIR/self.pem;
    ssl_certificate_key $TLS_DIR/self.key;
    root $TLS_WWW;
  }
}
EOF
}

tls_start_nginx()
{
  mkdir -p "$TLS_DIR/temp"
  tls_nginx_config >"$TLS_DIR/nginx.conf"
  nginx -t -p "$TLS_DIR/" -c "$TLS_DIR/nginx.conf" -e "$T/nginx-error.log" >"$TLS_DIR/nginx-test.log" 2>&1 ||
    fail "nginx refuses its configuration: $(cat "$TLS_DIR/nginx-test.log")"
  start_daemon "$T/nginx.log" nginx -p "$TLS_DIR/" -c "$TLS_DIR/nginx.conf" -e "$T/nginx-error.log"
  local where
  for where in "$TLS_ADDR 443" "$TLS_ADDR 80" "$TLS_ADDR $TLS_PLAIN_PORT" "::1 443" "::1 $TLS_PLAIN_PORT" \
    "$TLS_SELF_ADDR 443"; do
    # shellcheck disable=SC2086 # two words: address and port
    wait_until 20 "nginx on $where" tls_port_open $where
  done
}

tls_port_open() { (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null; }

# Whether nginx logged the request line "GET TARGET HTTP/VERSION" on PORT with STATUS and Host line HOST.
tls_logged()
{
  local port=$1 target=$2 version=$3 status=$4 host=$5
  grep -qxF "$port GET $target HTTP/$version $status $host" "$T/nginx-access.log"
}

# --- files past 4 GiB ---

# https://big.tarnwick.test/ serves FILE for every path, standing still at each COUNT until GATE exists:
#   tls_start_gated FILE [COUNT:GATE]...
tls_start_gated()
{
  local file=$1 hold holds=()
  shift
  for hold in "$@"; do holds+=(--hold "$hold"); done
  start_daemon "$T/gated.log" python3 "$E2E_DIR/gatedfile.py" "$TLS_BIG_ADDR" 443 "$file" \
    --cert "$TLS_DIR/files.pem" --key "$TLS_DIR/files.key" "${holds[@]}"
  wait_until 20 "the gated server on $TLS_BIG_ADDR" tls_port_open "$TLS_BIG_ADDR" 443
}

# SIZE bytes of a pseudo-random stream that is the same at every call (AES-128 in counter mode over zeros):
# no two blocks alike, so a lost, doubled or misplaced block shows, and a file can be compared with it by
# making the stream again instead of keeping a second copy.
tls_pattern()
{
  # openssl ends by SIGPIPE once head has enough.
  { openssl enc -aes-128-ctr -nosalt -K 5461726e7769636b5465737457726c64 -iv 00000000000000000000000000000000 \
    </dev/zero 2>/dev/null || true; } | head -c "$1"
}

# Skips the test (77) unless the disk of FOLDER has room for a pattern file of SIZE bytes twice (once
# served, once saved) and 1 GiB to spare. Without the room the test cannot run on this machine at all, which
# no install step mends: that is a skip, not a failure, and its line says what it needs.
tls_need_room()
{
  local folder=$1 size=$2 free need
  free=$(df --output=avail -B1 "$folder" | tail -n1)
  need=$((2 * size + (1 << 30)))
  [ "$free" -gt "$need" ] || {
    echo "SKIP: $(basename "$0" .sh): needs $(numfmt --to=iec-i --suffix=B "$need") free on the disk of" \
      "$folder (the temporary folder: TMPDIR), which has $(numfmt --to=iec-i --suffix=B "$free")"
    exit 77
  }
}

# Writes the pattern to PATH (under $TLS_WWW/big to serve it) once the disk has room for it (tls_need_room).
tls_big_file()
{
  local path=$1 size=$2
  tls_need_room "$(dirname "$path")" "$size"
  tls_pattern "$size" >"$path"
  [ "$(stat -c %s "$path")" = "$size" ] || fail "the pattern file $path is not $size bytes"
}

# Whether FILE holds exactly SIZE bytes of the pattern; compared as a stream, never held in memory.
tls_is_pattern()
{
  local file=$1 size=$2
  [ "$(stat -c %s "$file")" = "$size" ] && tls_pattern "$size" | cmp -s - "$file"
}
