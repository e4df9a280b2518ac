#include "metrics/status_page.hpp"

#include <string_view>

namespace zjo::metrics {
namespace {

std::string_view reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 413: return "Content Too Large";
        case 414: return "URI Too Long";
        case 431: return "Request Header Fields Too Large";
        case 503: return "Service Unavailable";
        default: return "Error";
    }
}

// Every answer closes the connection: one request each keeps the listener's
// limits simple.
std::string response(int status, std::string_view type, const std::string& body, bool withBody = true,
                     std::string_view extra = {}) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason(status)) + "\r\n";
    out += "Content-Type: " + std::string(type) + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n";
    out += extra;
    out += "\r\n";
    if (withBody) out += body;
    return out;
}

constexpr std::string_view kText = "text/plain; charset=utf-8";

}  // namespace

std::string errorResponse(int status) { return response(status, kText, std::string(reason(status)) + "\n"); }

std::string healthResponse(const Request& request, std::string_view unhealthy) {
    const bool head = request.method == "HEAD";
    if (request.method != "GET" && !head)
        return response(405, kText, "Method Not Allowed\n", true, "Allow: GET, HEAD\r\n");
    if (unhealthy.empty()) return response(200, kText, "ok\n", !head);
    return response(503, kText, std::string(unhealthy) + "\n", !head);
}

std::string respond(const Request& request, const Collect& collect, const History& history, double nowUnixSeconds) {
    const bool head = request.method == "HEAD";
    if (request.method != "GET" && !head)
        return response(405, kText, "Method Not Allowed\n", true, "Allow: GET, HEAD\r\n");
    const std::string_view target = request.target;
    const std::string_view path = target.substr(0, target.find('?'));
    if (path == "/metrics")
        return response(200, "text/plain; version=0.0.4; charset=utf-8", render(collect()), !head);
    if (path == "/history") {
        const auto figures = collect();
        return response(200, "application/json",
                        history.json(nowUnixSeconds, valueOf(figures, kBytes, kToPeer), valueOf(figures, kBytes, kToClient)),
                        !head);
    }
    if (path == "/")
        return response(200, "text/html; charset=utf-8", statusPage(), !head,
                        "Content-Security-Policy: default-src 'none'; script-src 'unsafe-inline'; "
                        "style-src 'unsafe-inline'; connect-src 'self'; img-src data:\r\n");
    return errorResponse(404);
}

const std::string& statusPage() {
    static const std::string page = R"HTML(<!doctype html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>ZJ Orvane Relay</title>
<style>
body{font-family:system-ui,sans-serif;margin:1.5rem;color:#1d2430;background:#f6f7f9}
h1{font-size:1.3rem;margin:0 0 .2rem}
.sub{color:#5b6472;margin-bottom:1rem}
.cards{display:flex;flex-wrap:wrap;gap:.8rem;margin-bottom:1rem}
.card{background:#fff;border:1px solid #dde1e6;border-radius:6px;padding:.6rem .9rem;min-width:9rem}
.card b{display:block;font-size:1.5rem}
.card span{color:#5b6472;font-size:.85rem}
table{border-collapse:collapse;background:#fff;border:1px solid #dde1e6;margin-bottom:1rem}
td,th{padding:.3rem .8rem;border-bottom:1px solid #eef0f3;text-align:left}
td.n{text-align:right;font-variant-numeric:tabular-nums}
h2{font-size:1rem;margin:1rem 0 .4rem}
svg{background:#fff;border:1px solid #dde1e6;border-radius:6px}
.err{color:#b3261e}
</style></head><body>
<h1>ZJ Orvane Relay</h1>
<div class="sub">version <span id="version">?</span> &middot; up <span id="uptime">?</span> &middot; updated <span id="updated">never</span> <span id="error" class="err"></span></div>
<div class="cards">
<div class="card"><b id="alloc-now">?</b><span>allocations now (UDP <span id="alloc-udp">?</span>, TCP <span id="alloc-tcp">?</span>)</span></div>
<div class="card"><b id="ports-free">?</b><span>relayed ports free</span></div>
<div class="card"><b id="tcp-conns">?</b><span>TCP connections</span></div>
<div class="card"><b id="alloc-made">?</b><span>allocations made</span></div>
</div>
<h2>Relayed</h2>
<table><tr><th></th><th>datagrams</th><th>bytes</th></tr>
<tr><td>to peers</td><td class="n" id="dg-to-peer">?</td><td class="n" id="bytes-to-peer">?</td></tr>
<tr><td>to clients</td><td class="n" id="dg-to-client">?</td><td class="n" id="bytes-to-client">?</td></tr></table>
<h2>Traffic, last minutes (bytes per second)</h2>
<svg id="chart" width="640" height="160" viewBox="0 0 640 160" role="img" aria-label="traffic chart"></svg>
<div class="sub"><span style="color:#1f6feb">&#9632;</span> to peers &nbsp; <span style="color:#d9822b">&#9632;</span> to clients</div>
<h2>Refusals and drops</h2>
<table id="refusals"><tr><th>what</th><th>reason</th><th>count</th></tr></table>
<script>
"use strict";
function parse(text){const m={};for(const line of text.split("\n")){if(!line||line[0]==="#")continue;
const i=line.lastIndexOf(" ");m[line.slice(0,i)]=Number(line.slice(i+1));}return m;}
function v(m,k){return m[k]===undefined?0:m[k];}
function set(id,x){document.getElementById(id).textContent=String(x);}
function duration(s){s=Math.floor(s);const d=Math.floor(s/86400),h=Math.floor(s%86400/3600),mi=Math.floor(s%3600/60);
return (d?d+"d ":"")+(d||h?h+"h ":"")+mi+"m "+(s%60)+"s";}
function labels(k){const o={};const a=k.indexOf("{");if(a<0)return o;
for(const p of k.slice(a+1,-1).split(",")){const e=p.indexOf("=");o[p.slice(0,e)]=p.slice(e+2,-1);}return o;}
function refusals(m){const rows=[];for(const k of Object.keys(m)){const n=k.split("{")[0];const l=labels(k);
if(n==="zjo_relay_datagrams_dropped_total")rows.push(["dropped",l.reason,m[k]]);
else if(n==="zjo_relay_auth_failures_total")rows.push(["authentication failed",l.reason,m[k]]);
else if(n==="zjo_relay_peers_refused_total")rows.push(["peer refused","peer policy",m[k]]);}
const t=document.getElementById("refusals");while(t.rows.length>1)t.deleteRow(1);
const shown=rows.filter(r=>r[2]>0);if(!shown.length)shown.push(["none so far","",""]);
for(const r of shown){const tr=t.insertRow();tr.insertCell().textContent=r[0];tr.insertCell().textContent=r[1];
const c=tr.insertCell();c.className="n";c.textContent=String(r[2]);}}
function chart(h){const svg=document.getElementById("chart");const W=640,H=160,P=4;const pts=h.points;
let html="";if(pts.length<2){svg.innerHTML='<text x="12" y="80" fill="#5b6472">collecting…</text>';return;}
const rates=[[],[]];for(let i=1;i<pts.length;i++){const dt=Math.max(1,pts[i][0]-pts[i-1][0]);
rates[0].push(Math.max(0,(pts[i][1]-pts[i-1][1])/dt));rates[1].push(Math.max(0,(pts[i][2]-pts[i-1][2])/dt));}
if(rates[0].length===1){rates[0].push(rates[0][0]);rates[1].push(rates[1][0]);}
const max=Math.max(1,...rates[0],...rates[1]);const n=rates[0].length;
const colors=["#1f6feb","#d9822b"];
for(let s=0;s<2;s++){let d="";rates[s].forEach((r,i)=>{const x=P+(W-2*P)*i/(n-1);const y=H-P-(H-2*P)*r/max;
d+=(i?"L":"M")+x.toFixed(1)+" "+y.toFixed(1);});html+='<path d="'+d+'" fill="none" stroke="'+colors[s]+'" stroke-width="2"/>';}
html+='<text x="8" y="14" font-size="11" fill="#5b6472">'+Math.round(max)+' B/s</text>';svg.innerHTML=html;}
async function refresh(){try{
const m=parse(await (await fetch("/metrics",{cache:"no-store"})).text());
const udp=v(m,'zjo_relay_allocations{transport="udp"}'),tcp=v(m,'zjo_relay_allocations{transport="tcp"}');
set("alloc-now",udp+tcp);set("alloc-udp",udp);set("alloc-tcp",tcp);
set("ports-free",v(m,"zjo_relay_relayed_ports_free"));set("tcp-conns",v(m,"zjo_relay_tcp_connections"));
let made=0;for(const k of Object.keys(m))if(k.startsWith("zjo_relay_allocations_made_total"))made+=m[k];set("alloc-made",made);
set("dg-to-peer",v(m,'zjo_relay_relayed_datagrams_total{direction="to_peer"}'));
set("bytes-to-peer",v(m,'zjo_relay_relayed_bytes_total{direction="to_peer"}'));
set("dg-to-client",v(m,'zjo_relay_relayed_datagrams_total{direction="to_client"}'));
set("bytes-to-client",v(m,'zjo_relay_relayed_bytes_total{direction="to_client"}'));
for(const k of Object.keys(m))if(k.startsWith("zjo_relay_build_info"))set("version",labels(k).version);
refusals(m);const h=await (await fetch("/history",{cache:"no-store"})).json();
set("uptime",duration(h.now-v(m,"zjo_relay_start_time_seconds")));chart(h);
set("updated",new Date().toLocaleTimeString());set("error","");
}catch(e){set("error","(no answer from the relay)");}}
refresh();setInterval(refresh,5000);
</script></body></html>
)HTML";
    return page;
}

}  // namespace zjo::metrics
