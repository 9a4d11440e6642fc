globalThis.topicsJs = 
[
    {"id": 1, "channel": 2, "description": "Start", "type": 3, "start": 0, "duration": 10, "filter": null},
    {"id": 2, "channel": 2, "description": "Next", "type": 3, "start": 10, "duration": 5, "filter": 4, "src": "next.html"}
]
;