// The launcher's request signature, checked by nginx before it serves the patch folder.
//
// A launcher built with a signing key sends "X-Zorva-Time" (Unix seconds) and "X-Zorva-Sig":
// the lower-case hex HMAC-SHA256, under the key's 64 characters taken as text, of
//
//   method LF path LF query LF time
//
// where path and query are the request target exactly as it stood on the request line (still
// percent-encoded; the query without its "?"). A refused request gets 401 with this server's
// clock in "X-Zorva-Time", from which the launcher learns how far its own clock is off and
// signs the request once more.
//
// Used from zorva/patch-location.conf through the variables that conf.d/zorva-patch.conf sets
// up: $zorva_refusal is empty when the request may be served, else the reason it may not.
// The key file is named by $zorva_key_file; with that variable unset or empty, signing is off
// and every request is served.

var fs = require('fs');
var crypto = require('crypto');

// How far the request's time may be from ours, in seconds. The launcher corrects its clock only
// when our 401 shows it at least 30 s off from what it assumed, so a narrower window would
// refuse launchers that are 1 to 29 s off for good, and they would never retry.
var WINDOW = 30;

// The refusal that patch-location.conf turns into a 500: a server that was told to check
// signatures and cannot must not start serving everyone.
var NO_KEY = 'no signing key';

function unixNow() {
    return Math.floor(Date.now() / 1000);
}

function now(r) {
    return String(unixNow());
}

// Read per request (njs keeps nothing between requests): a replaced key takes effect at once.
function signingKey(r, file) {
    var text;
    try {
        text = fs.readFileSync(file).toString();
    } catch (e) {
        r.error('zorva: cannot read the signing key ' + file + ': ' + e.message);
        return null;
    }
    var key = text.trim();
    if (!/^[0-9a-f]{64}$/.test(key)) {
        r.error('zorva: ' + file + ' does not hold a signing key of 64 lower-case hex digits');
        return null;
    }
    return key;
}

// Compares every character whatever the first difference, so the time taken says nothing
// about how much of a forged signature was right.
function sameText(a, b) {
    if (a.length !== b.length) {
        return false;
    }
    var diff = 0;
    for (var i = 0; i < a.length; i++) {
        diff |= a.charCodeAt(i) ^ b.charCodeAt(i);
    }
    return diff === 0;
}

function refusal(r) {
    var file = r.variables.zorva_key_file;
    if (!file) {
        return '';
    }
    var key = signingKey(r, file);
    if (key === null) {
        return NO_KEY;
    }
    var time = r.headersIn['X-Zorva-Time'];
    var sig = r.headersIn['X-Zorva-Sig'];
    if (time === undefined || sig === undefined) {
        return 'unsigned request';
    }
    // Digits only: no sign, no fraction, few enough to stay exact as a number.
    if (!/^[0-9]{1,15}$/.test(time)) {
        return 'bad X-Zorva-Time';
    }
    var off = Number(time) - unixNow();
    if (off > WINDOW || off < -WINDOW) {
        return 'clock off by ' + off + ' s';
    }
    var target = r.variables.request_uri;
    var q = target.indexOf('?');
    var path = q < 0 ? target : target.slice(0, q);
    var query = q < 0 ? '' : target.slice(q + 1);
    var want = crypto.createHmac('sha256', key)
        .update(r.method + '\n' + path + '\n' + query + '\n' + time)
        .digest('hex');
    if (!sameText(want, sig)) {
        return 'bad signature';
    }
    return '';
}

export default {refusal, now};
