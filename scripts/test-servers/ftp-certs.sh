# Sourced by the FTP fixtures and the FTP bench: `mv_ftp_certs DIR` makes a test CA
# and two server certificates signed by it in DIR: server.pem/server.key for localhost and
# 127.0.0.1, other.pem/other.key for another name (other.example). ca.pem is what
# clients trust.
mv_ftp_certs() {
    local dir=$1 name
    mkdir -p "$dir"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
        -subj "/CN=Murnavelle test CA" -keyout "$dir/ca.key" -out "$dir/ca.pem" \
        -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
    for name in server other; do
        local cn=localhost san="DNS:localhost,IP:127.0.0.1"
        if [[ $name == other ]]; then cn=other.example san="DNS:other.example"; fi
        openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=$cn" \
            -keyout "$dir/$name.key" -out "$dir/$name.csr" 2>/dev/null
        printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth\n' "$san" >"$dir/$name.ext"
        openssl x509 -req -in "$dir/$name.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial \
            -days 2 -extfile "$dir/$name.ext" -out "$dir/$name.pem" 2>/dev/null
        rm -f "$dir/$name.csr" "$dir/$name.ext"
    done
    chmod 600 "$dir"/*.key
}
