globalThis.topicsJs = 
[
    {
        "channel": 1,
        "description": "Rounding to tenths and hundredths",
        "duration": 50,
        "filename": "summary.html",
        "filter": null,
        "id": 1,
        "start": 0,
        "type": 1
    }
]
;